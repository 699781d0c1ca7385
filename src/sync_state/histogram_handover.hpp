#pragma once
// A histogram replay from its start to its hand-over: a sync writes the
// histogram rows of the log to the prepared file before it sends the scalar
// ones, and commits the file once those have landed; whoever takes the run
// up next finds it prepared (nothing of it sent, its rows still in the
// log) or committed (completed as committed_histograms.hpp says).
//
// A reporter takes a committed replay over in two steps:
// set_up_histogram_takeover before it opens its log (the log emptied of the
// replay's rows), and then, in the background while it serves the SDK,
// complete_committed_histograms, as a sync completes one.

#include <cstdint>
#include <filesystem>
#include <string>

#include "cloud/batcher.hpp"
#include "files/held_folder.hpp"
#include "json/json_write.hpp"
#include "basics/result.hpp"
#include "sync_state/recovery.hpp"
#include "sync_state/replay_feed.hpp"

namespace velmora {

// Writes the prepared histogram replay: every histogram line of the log but
// the skipped ones, in log order, a batch's worth at a time.
Status write_prepared_histograms(const RunPaths& paths, const std::string& run_id, const std::string& storage_key,
                                 const ReplaySkips& skips, const BatchLimits& limits, const Json& snapshot,
                                 std::uint32_t generation);

// Renames the prepared histogram replay over the committed one, in the run
// folder held open.
Status commit_histogram_replay(const HeldFolder& run_dir);

// Removes a prepared histogram replay an earlier process left, before
// anything of the log is sent: none of it was sent, and its rows are still
// in the log (`log_has_records`). Beside a log without records it is one an
// earlier release's sync left after the rows were sent: it goes with a
// warning. Nothing is done when there is none.
Status remove_prepared_histograms(const HeldFolder& run_dir, bool log_has_records, const std::string& run_id,
                                  const char* log_target);

// What a reporter does with a sync's histogram replay before it opens the
// log `wal_name`: a prepared replay is removed (none of it was sent, and
// its rows are still in the log); a committed one stays, the log emptied of
// its rows first (empty_log_behind_committed_histograms), so that rows
// logged from now on are never taken for the replay's. One that is not run
// `run_id`'s replay goes aside instead (open_committed_histograms), the log
// left as it is. True when a committed replay is there to be completed.
Result<bool> set_up_histogram_takeover(const HeldFolder& run_dir, const std::filesystem::path& wal_name,
                                       const std::string& run_id, const char* log_target);

}  // namespace velmora
