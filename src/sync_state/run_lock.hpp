#pragma once
// The lock that keeps `sync` and the run's reporters off the run's log at
// the same time. `sync` holds it exclusive for the whole sync of a run, so
// that two syncs never replay one run at once and no reporter starts on
// the log a sync is replaying; every reporter of the run holds it shared
// from before it opens the log until it ends, so that reporters of one run
// never wait for each other and no sync replays a log a reporter records.

#include <optional>

#include "files/held_folder.hpp"
#include "files/lock_file.hpp"
#include "basics/result.hpp"

namespace velmora {

// The lock file inside a run directory. It stays on disk: removing it would
// let a third process lock a fresh file while the second still holds the
// old one.
inline constexpr const char* kSyncLockFileName = ".velmora-sync.lock";

enum class RunLockHolder { Sync, Reporter };

// Takes the run's lock for `holder` without waiting: none while a holder
// it excludes has it; an error when the lock file cannot be had (another
// user's) or locked.
Result<std::optional<HeldLock>> try_lock_run(const HeldFolder& run_dir, RunLockHolder holder);

}  // namespace velmora
