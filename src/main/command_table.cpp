#include "main/command_table.hpp"

#include <optional>
#include <variant>

#include "cli/handlers.hpp"

namespace velmora {

namespace {

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

constexpr int kLargeBlock = 256 * 1024;

// The commands that read, print and call the service: the runtime's threads
// and the allocator as glibc sets it up.
constexpr ProcessSettings kPlain{};

// The reporter's loop and sync's replay each keep all of a run (its state,
// log, connection and timers) on one strand, so that nothing is locked.
// They still hop between the runtime's threads, and each thread that
// allocates would otherwise get a heap of its own, where the rows and
// batches it freed stay mapped: over a long log every heap grows to its own
// peak. One heap keeps their memory near what they hold (half the peak of a
// long backlog), at no cost in speed for work that runs one task at a time.
constexpr ProcessSettings kOneRun{Scheduling::OneStrand, 1, std::nullopt};

// The import job's segments and media pass through every worker thread in
// turn. With an arena per thread each thread keeps what it last freed, and
// once a large buffer has been freed glibc raises its mmap threshold, so the
// next segment's buffers come from the heap and stay there: the worker's
// memory would grow with the number of segments rather than with the runs
// in flight. Two arenas and a fixed threshold: large buffers are mapped and
// given back when freed.
constexpr ProcessSettings kImportJob{Scheduling::Threads, 2, kLargeBlock};

// `import wandb` runs its own steps on one strand, so that a request
// completing on another runtime thread never resumes them while they are
// still suspending. Describing an import (--inspect, --dry-run, --estimate)
// keeps glibc's allocator. An import that sends fills insert bodies of tens
// of megabytes on the blocking pool's threads and drops them on the
// runtime's: with an arena per thread each arena comes to keep such blocks
// of its own, and memory grows with the runs until every thread has had its
// turn; two shared arenas keep it at what the import holds at one time.
// Through the ingest service (every method but --direct) the batches are
// also read back on the blocking pool and freed on the runtime's threads,
// one after the other: once such a block is freed glibc raises its mmap
// threshold, and the next ones then stay in the heap of whichever thread had
// them. A fixed threshold maps them and gives them back when they are done.
ProcessSettings import_settings(const ImportArgs& args) {
    const auto& wandb = std::get<ImportWandbArgs>(args.command);
    ProcessSettings settings{Scheduling::OneStrand};
    if (wandb.inspect || wandb.dry_run || wandb.estimate) return settings;
    settings.arena_limit = 2;
    if (!wandb.direct) settings.mmap_threshold = kLargeBlock;
    return settings;
}

}  // namespace

CommandPlan plan_command(Commands command) {
    return std::visit(
        Overloaded{
            [](ReporterArgs a) { return CommandPlan{kOneRun, run_reporter_command(std::move(a))}; },
            [](SyncArgs a) { return CommandPlan{kOneRun, run_sync_command(std::move(a))}; },
            [](LoginArgs a) { return CommandPlan{kPlain, run_login_command(std::move(a))}; },
            [](LogoutArgs a) { return CommandPlan{kPlain, run_logout_command(std::move(a))}; },
            [](VerifyArgs a) { return CommandPlan{kPlain, run_verify_command(std::move(a))}; },
            [](GetArgs a) { return CommandPlan{kPlain, run_get_command(std::move(a))}; },
            [](MonitorArgs a) { return CommandPlan{kPlain, run_monitor_command(std::move(a))}; },
            [](ExportArgs a) { return CommandPlan{kPlain, run_export_command(std::move(a))}; },
            [](ImportArgs a) {
                ProcessSettings settings = import_settings(a);
                return CommandPlan{settings, run_import_command(std::move(a))};
            },
            [](ImportJobArgs a) { return CommandPlan{kImportJob, run_import_job_command(std::move(a))}; },
        },
        std::move(command));
}

}  // namespace velmora
