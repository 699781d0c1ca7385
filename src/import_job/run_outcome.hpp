#pragma once
// What the run pipeline hands back to its run task, the `data` object of
// every run-scoped job event, and the progress checkpoint of a run stopped
// by a cancellation. Shared by the pipeline and the run task.

#include <utility>

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "json/json_write.hpp"
#include "import_job/client.hpp"
#include "import_job/discovered_run.hpp"
#include "import_job/records.hpp"

namespace velmora {

// The result of a run's import that got through without an error (a failed
// run is an error text instead).
struct ImportRunOutcome {
    enum class Kind {
        // Imported; terminal status "completed" persisted.
        Completed,
        // Imported with post-import warnings; "completed_with_warnings" persisted.
        CompletedWithWarnings,
        // Imported, but the terminal update failed: `error` says why.
        TerminalStatusNotPersisted,
        // Stopped on the job's cancel flag.
        Cancelled,
        // Cancelled before the run's previous import was removed; `preserve`
        // becomes "preserve_imported_run_on_cancel" of the terminal update.
        CancelledBeforeDestructiveCleanup,
    };

    Kind kind = Kind::Completed;
    std::string error;
    bool preserve = false;

    static ImportRunOutcome completed() { return {Kind::Completed, {}, false}; }
    static ImportRunOutcome completed_with_warnings() { return {Kind::CompletedWithWarnings, {}, false}; }
    static ImportRunOutcome terminal_status_not_persisted(std::string error) {
        return {Kind::TerminalStatusNotPersisted, std::move(error), false};
    }
    static ImportRunOutcome cancelled() { return {Kind::Cancelled, {}, false}; }
    static ImportRunOutcome cancelled_before_destructive_cleanup(bool preserve) {
        return {Kind::CancelledBeforeDestructiveCleanup, {}, preserve};
    }
};

// The `data` of a run-scoped job event: the object given (or {"details":
// value} for another value, {} for none) with "sourceProject" set, an
// existing key keeping its place.
Json build_run_event_data(std::string_view source_project, std::optional<Json> value);

// Posts the run's progress with the status "cancelled"; a failure is one
// warning. Never fails.
boost::asio::awaitable<void> checkpoint_cancelled_progress(ControlPlaneClient client, const DiscoveredRun& run,
                                                           std::string external_id, ImportRunProgress progress);

}  // namespace velmora
