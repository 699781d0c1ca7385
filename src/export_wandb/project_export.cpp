#include "export_wandb/project_export.hpp"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "async/blocking.hpp"
#include "async/channel.hpp"
#include "console/output.hpp"
#include "files/output_name.hpp"
#include "secrets/secret_redaction.hpp"
#include "net/seen_tokens.hpp"
#include "async/semaphore.hpp"
#include "sqlite/sqlite.hpp"
#include "basics/text.hpp"
#include "net/url_policy.hpp"
#include "net/url.hpp"
#include "basics/visible_text.hpp"
#include "export_wandb/checkpoint.hpp"
#include "export_wandb/client.hpp"
#include "export_wandb/export_options.hpp"
#include "export_wandb/export_run.hpp"

namespace velmora {

namespace asio = boost::asio;

namespace {

// Notices, the table and the summary: standard output, out at once so that
// a watcher of the output sees each step as it happens. A failed write ends
// the export where it stands, as Ctrl-C would, with the write's error.
Status say(std::string_view text) { return write_stdout(text); }

// Cells hold W&B's own texts: their control characters are shown, not obeyed.
std::string table_row(std::string_view name, std::string_view state, std::string_view created,
                      std::string_view history) {
    return fmt::format("  {} {} {} {}\n", pad_right(name, 20), pad_right(state, 10), pad_right(created, 24),
                       pad_left(history, 10));
}

// How one run task ended, for the handler's counts.
struct TaskOutcome {
    Status result;
    bool panicked = false;
};

// A run task with its outcome sent on `done`; an exception escaping the
// export is a panic of that task alone.
asio::awaitable<void> run_task(WandbRun run, SemaphorePermit permit, std::shared_ptr<const ExportContext> ctx,
                               std::shared_ptr<Channel<TaskOutcome>> done) {
    TaskOutcome outcome;
    try {
        outcome.result = co_await export_wandb_run_task(std::move(run), std::move(permit), ctx);
    } catch (const std::exception& e) {
        outcome.result = Error::msg(e.what());
        outcome.panicked = true;
    } catch (...) {
        outcome.result = Error::msg("unknown exception");
        outcome.panicked = true;
    }
    done->try_send(std::move(outcome));
}

boost::asio::awaitable<Result<std::vector<WandbRun>>> list_all_runs(const WandbClient& client,
                                                                    const ExportWandbArgs& args) {
    std::vector<WandbRun> runs;
    std::optional<std::string> cursor;
    SeenTokens sent;
    for (;;) {
        auto page = co_await fetch_wandb_runs_page(client, args.entity, args.project, cursor);
        if (!page.ok()) co_return std::move(page).take_error();
        const bool empty = page->runs.empty();
        for (auto& r : page->runs) runs.push_back(std::move(r));
        if (empty || !page->next_cursor) break;
        // A cursor given before would lead round the same pages for ever.
        if (!sent.first_time(*page->next_cursor))
            co_return Error::msg(fmt::format("W&B Runs pagination repeated the cursor {}",
                                             quoted_outside_text(*page->next_cursor)));
        cursor = std::move(page->next_cursor);
    }
    co_return runs;
}

asio::awaitable<Status> execute_export(std::vector<WandbRun> runs, const ExportWandbArgs& args, WandbClient client,
                                       std::optional<HeldFolder> held, asio::any_io_executor ex) {
    const std::filesystem::path output_path = args.output;
    // The folder named is the person's (a link of theirs, or a folder on
    // the way, is their choice); held since it was checked, or made now
    // that there is something to put in it. Everything the export makes
    // below it is reached from it without following a link.
    if (!held) {
        auto make = [output_path] { return open_output_folder(output_path, true); };
        auto made = co_await run_blocking(std::move(make));
        if (!made) {
            if (made.error().is_another_users()) co_return std::move(made).take_error();
            co_return made.error().context("Failed to create " + output_path.string());
        }
        if (!*made) co_return Error::os(ENOENT).context("Failed to create " + output_path.string());
        held = std::move(*made);
    }
    const HeldFolder output = std::move(*held);

    auto opened = open_export_checkpoint(output);
    if (!opened.ok()) co_return std::move(opened).take_error();
    std::shared_ptr<ExportCheckpoint> checkpoint = std::move(*opened);
    const ExportCheckpointStats stats = export_checkpoint_stats(*checkpoint);
    if (stats.finished_runs > 0)
        if (Status s = say(fmt::format("Checkpoint: {} runs already exported, resuming...\n", stats.finished_runs)); !s)
            co_return s;
    if (stats.error_runs > 0)
        if (Status s = say(fmt::format("Checkpoint: {} runs with errors (will retry)\n", stats.error_runs)); !s)
            co_return s;

    std::erase_if(runs, [&](const WandbRun& r) {
        return !keep_unfinished_export_run(*checkpoint, output, args.project, r);
    });
    if (runs.empty()) {
        co_return say("All runs already exported.\n");
    }
    if (Status s = say(fmt::format("Exporting {} runs (concurrency: {})...\n\n", runs.size(), args.concurrency)); !s)
        co_return s;

    auto ctx = std::make_shared<ExportContext>(ExportContext{
        .client = std::move(client),
        .output_dir = output,
        .entity = args.entity,
        .project = args.project,
        .checkpoint = checkpoint,
        .cancelled = std::make_shared<std::atomic<bool>>(false),
        .progress = std::make_shared<ProgressBar>(
            ProgressBar::from_environment(), runs.size(),
            ProgressStyle{"{spinner:.green} [{bar:40.cyan/blue}] {pos}/{len} runs ({eta} remaining)", "█▓░"}),
        .include_media = args.include_media,
    });
    install_export_ctrl_c_handler(ctx->cancelled);

    auto semaphore = std::make_shared<Semaphore>(static_cast<std::size_t>(args.concurrency));
    std::uint64_t completed = 0, skipped = 0, errors = 0;
    std::vector<std::shared_ptr<Channel<TaskOutcome>>> started;
    for (WandbRun& run : runs) {
        if (ctx->cancelled->load()) {
            ++skipped;
            continue;
        }
        std::optional<SemaphorePermit> permit = co_await Semaphore::acquire_owned(semaphore, 1);
        if (!permit) break;  // the semaphore is never closed
        auto done = std::make_shared<Channel<TaskOutcome>>(1);
        started.push_back(done);
        auto task = run_task(std::move(run), std::move(*permit), ctx, done);
        asio::co_spawn(asio::make_strand(ex), std::move(task), asio::detached);
    }
    for (auto& done : started) {
        std::optional<TaskOutcome> outcome = co_await done->receive();
        if (!outcome || outcome->panicked) {
            ++errors;
            ctx->progress->println(fmt::format(
                "  Task panic: {}", outcome ? visible_text(outcome->result.error().display()) : std::string("task lost")));
        } else if (outcome->result.ok()) {
            ++completed;
        } else if (outcome->result.error().display() == kCancelledRun) {
            ++skipped;
        } else {
            ++errors;
            ctx->progress->println("  Error: " + visible_text(outcome->result.error().display()));
        }
    }
    ctx->progress->finish();

    std::string summary = fmt::format("\nExport complete:\n  Completed: {}\n", completed);
    if (skipped > 0) summary += fmt::format("  Skipped:   {} (cancelled/already done)\n", skipped);
    if (errors > 0) summary += fmt::format("  Errors:    {}\n", errors);
    summary += fmt::format("  Output:    {}\n", args.output);
    co_return say(summary);
}

asio::awaitable<Status> export_main(ExportWandbArgs args, asio::any_io_executor ex) {
    if (args.concurrency == 0) co_return Error::msg("concurrency must be >= 1");
    // The project names a folder of its own under the output folder.
    if (!is_safe_folder_name(args.project)) co_return Error::msg(unsafe_folder_name_error("Project", args.project));
    auto key = resolve_wandb_api_key(args.api_key, args.base_url);
    if (!key.ok()) co_return std::move(key).take_error();
    // Every request of the export carries the key (downloads only to this
    // same origin), so the base URL alone decides where it can go.
    if (auto st = check_setting_url("--base-url", args.base_url, "the W&B key"); !st.ok()) co_return st;
    // The output folder, opened once: held for the check and the writing.
    std::optional<HeldFolder> output;
    if (args.execute) {
        // Another user's link at its name is refused, and the checkpoint
        // decides which runs are skipped: one another user made stops the
        // export before the key is sent anywhere.
        auto check = [path = std::filesystem::path(args.output)]() -> Result<std::optional<HeldFolder>> {
            auto held = open_output_folder(path, false);
            if (!held) {
                if (held.error().is_another_users()) return held;
                return std::optional<HeldFolder>();  // made, or refused, once there is something to export
            }
            if (*held)
                if (auto foreign = checkpoint_of_another_user(**held, std::filesystem::path(kExportCheckpointFile)))
                    return std::move(*foreign);
            return held;
        };
        auto checked = co_await run_blocking(std::move(check));
        if (!checked) co_return std::move(checked).take_error();
        output = std::move(*checked);
    }
    WandbClient client = new_wandb_client(args.base_url, std::move(*key));
    if (Status s = say(fmt::format("Connecting to W&B ({})...\n", redact_url_credentials(args.base_url))); !s)
        co_return s;

    auto listed = co_await list_all_runs(client, args);
    if (!listed.ok()) co_return std::move(listed).take_error();
    std::vector<WandbRun> runs = std::move(*listed);
    if (Status s = say(fmt::format("Found {} total runs in {}/{}\n", runs.size(), visible_text(args.entity),
                                   visible_text(args.project)));
        !s)
        co_return s;

    if (args.run) retain_export_run_by_id(runs, *args.run);
    if (args.started_after) {
        auto cutoff = parse_started_after(*args.started_after);
        if (!cutoff.ok()) co_return std::move(cutoff).take_error();
        const std::size_t before = runs.size();
        retain_runs_started_after(runs, *cutoff);
        if (runs.size() < before)
            if (Status s = say(fmt::format("Filtered out {} runs started before cutoff\n", before - runs.size())); !s)
                co_return s;
    }
    if (args.limit) truncate_export_run_list(runs, *args.limit);
    if (runs.empty()) {
        co_return say("No matching runs to export.\n");
    }
    if (!args.execute) {
        co_return say(format_export_dry_run(runs, args));
    }
    co_return co_await execute_export(std::move(runs), args, std::move(client), std::move(output), ex);
}

}  // namespace

std::string dry_run_name_cell(const std::string& raw) {
    const std::string name = visible_text(raw);
    if (name.size() <= 20) return name;
    return fmt::format("{}...", visible_prefix_bytes(name, 17));
}

std::string format_export_dry_run(const std::vector<WandbRun>& runs, const ExportWandbArgs& args) {
    std::string out = fmt::format("\nRuns to export ({}):\n\n", runs.size());
    out += table_row("Name", "State", "Created", "History");
    std::string rule;
    for (int i = 0; i < 68; ++i) rule += "\u2500";
    out += "  " + rule + "\n";
    std::uint64_t rows = 0;
    for (const WandbRun& r : runs) {
        out += table_row(dry_run_name_cell(r.displayName), visible_text(r.state), visible_text(r.createdAt),
                         std::to_string(r.historyLineCount));
        rows += r.historyLineCount;
    }
    out += fmt::format("\n  Total: {} runs, {} history rows\n", runs.size(), rows);
    out += fmt::format("  Output: {}\n", args.output);
    if (args.include_media) out += "  Media: included\n";
    out += "\nThis is a dry run. Pass --execute to download.\n";
    return out;
}

bool keep_unfinished_export_run(ExportCheckpoint& checkpoint, const HeldFolder& output_dir,
                                std::string_view project, const WandbRun& run) {
    return stored_export_run_phase(checkpoint, output_dir, project, run.name) != std::optional<std::string>("finished");
}

asio::awaitable<Status> run_wandb_export(ExportWandbArgs args) {
    // The command's own steps on one strand; each run task gets a strand of
    // its own on the same runtime.
    auto ex = co_await asio::this_coro::executor;
    auto body = export_main(std::move(args), ex);
    co_return co_await asio::co_spawn(asio::make_strand(ex), std::move(body), asio::use_awaitable);
}

}  // namespace velmora
