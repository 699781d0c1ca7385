#pragma once
// The lock that keeps the processes of one run off its files at the same
// time: `sync` and every reporter of the run hold it exclusive, `sync` for
// the whole sync of a run, a reporter from before it touches any of the
// run's files until it exits. So two syncs never replay one run at once, no
// reporter starts on the log a sync is replaying, no sync replays a log a
// reporter records, and a reporter of a restarted training follows the one
// still ending rather than write its log beside it.

#include <optional>

#include "files/held_folder.hpp"
#include "files/lock_file.hpp"
#include "basics/result.hpp"

namespace velmora {

// The lock file inside a run directory. It stays on disk: removing it would
// let a third process lock a fresh file while the second still holds the
// old one.
inline constexpr const char* kSyncLockFileName = ".velmora-sync.lock";

// Takes the run's lock without waiting: none while another process has it;
// an error when the lock file cannot be had (another user's, not a regular
// file of one name) or locked.
Result<std::optional<HeldLock>> try_lock_run(const HeldFolder& run_dir);

}  // namespace velmora
