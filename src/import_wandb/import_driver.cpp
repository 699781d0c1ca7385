/*
 * Runs an import as coroutines that share one DriverState. Runs with a shared id are refused and
 * finished ones dropped; a producer converts the rest on the blocking pool and sends each result
 * through a bounded channel, from which the main loop starts one upload task per converted run.
 * Uploads that still have an earlier attempt's rows to delete are parked in the state and settled
 * after the last upload. The checkpoint tells what a run still needs and takes its finished phase
 * or its error, so a later import can resume. The closing joins run in order: uploads, late runs,
 * producer, progress.
 */
#include "import_wandb/import_driver.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <csignal>
#include <map>
#include <mutex>
#include <system_error>
#include <variant>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "async/blocking.hpp"
#include "async/cancel.hpp"
#include "async/sleep.hpp"
#include "async/channel.hpp"
#include "console/output.hpp"
#include "console/progress.hpp"
#include "async/semaphore.hpp"
#include "async/signals.hpp"
#include "async/task_set.hpp"
#include "basics/visible_text.hpp"
#include "import_wandb/history_walk.hpp"
#include "import_wandb/shared_run_ids.hpp"
#include "import_wandb/upload_stages.hpp"

namespace velmora {

namespace asio = boost::asio;

namespace {

// A conversion that failed: the run is reported and recorded, not uploaded.
struct ConversionFailure {
    std::string external_id;
    std::string error;
    // Added to the bar when the failure is reported. The run's bytes are part of the bar's total,
    // so a failure that left them out would keep the bar short of its end.
    std::uint64_t history_bytes = 0;
};

using ConversionMessage = std::variant<ConvertedRun, ConversionFailure>;

// What the driver, its producer and its tasks share.
struct DriverState {
    UploadServices services;
    std::shared_ptr<ProgressBar> bar;
    std::shared_ptr<ImportCounters> counters;
    CancelToken cancel;  // Ctrl-C
    // Kept beside the counters' `done`, which goes up once for a success and once for a failure
    // alike; the closing summary is read from these two.
    std::atomic<std::uint64_t> succeeded{0};
    std::atomic<std::uint64_t> failed{0};
    // Includes the refused runs, because they are counted as done too; without them the line could
    // read 5/3 runs.
    std::uint64_t runs = 0;                 // to import
    std::atomic<std::uint64_t> rate{0};     // rows per second, as last measured

    // Runs whose upload is done but whose rows of an earlier attempt must be
    // deleted again once that attempt's inserts have surely ended.
    struct LateRun {
        std::string id;
        ImportedRun run;
        std::uint64_t bytes = 0;
    };
    // Guards `late`, which upload tasks append to while others are still running.
    std::mutex late_mu;
    std::vector<LateRun> late;

    // The bar's line from the counters as they stand.
    void show_progress() {
        const ImportCounters& c = *counters;
        std::string message = fmt::format("{}/{} runs | {} rows | {}/s | {} errors", c.done.load(), runs,
                                          format_row_count(c.rows.load()), format_row_count(rate.load()),
                                          c.errors.load());
        // Each counter is loaded once into a local, so the test and the text below agree even if a
        // task changes it in between.
        const std::uint64_t converting = c.converting.load();
        const std::uint64_t uploading = c.uploading.load();
        if (converting != 0 || uploading != 0)
            message += fmt::format(" | {} converting, {} uploading", converting, uploading);
        bar->set_message(std::move(message));
    }

    // Counted and shown at once: the line printed about the failure next
    // leaves the bar redrawn with it.
    void count_failure() {
        // `failed` is the source and `errors` its copy for the bar: fetch_add returns the value
        // before the addition, so the first failure gives 0 + 1 = 1.
        counters->errors.store(failed.fetch_add(1) + 1);
        counters->done.fetch_add(1);
        show_progress();
    }

    // A run that failed before its upload: counted, named, its bytes done.
    void report_failure(std::string_view what, const ConversionFailure& failure) {
        // Nothing is written to the checkpoint here. The main loop records a conversion failure
        // itself, while a refused run stays unrecorded because its id belongs to another run as
        // well.
        count_failure();
        bar->println(visible_text(fmt::format("  {} {}: {}", what, failure.external_id, failure.error)));
        bar->inc(failure.history_bytes);
    }
};

// Takes out of `runs` those that share their platform run id with another:
// they fail, all of them, before anything of theirs is sent or recorded
// (a finished phase under their id may be either run's).
std::vector<ConversionFailure> refuse_shared_run_ids(std::vector<WandbImportRun>& runs) {
    const std::map<std::string, std::string> errors = shared_run_id_errors(runs);
    std::vector<ConversionFailure> refused;
    // The predicate also collects: it visits each run once, and the size is taken while the run is
    // still whole, before erase_if closes the gaps. With runs A, B, A only B stays and both A's
    // are refused.
    std::erase_if(runs, [&](const WandbImportRun& run) {
        const std::string id = scanned_run_external_id(run);
        auto it = errors.find(id);
        if (it == errors.end()) return false;
        refused.push_back(ConversionFailure{id, it->second, run_files_total_size(run)});
        return true;
    });
    return refused;
}

// Runs on a blocking thread and turns one run into what the upload needs. Media and audio are
// gathered whatever `history_needed` says; only the history lines depend on it. The run is moved
// into the result last, because the steps before it still read its files and folder.
Result<ConvertedRun> convert_run_blocking(WandbImportRun run, bool history_needed, IngestMethod method) {
    if (run.history_problem) return Error::msg(*run.history_problem);
    auto refs = extract_media_entries(run.history_files);
    ConvertedRun out;
    // A failed scan for media references does not fail the run: the media goes on with an empty
    // index. A failed history spool or audio scan below does end the conversion.
    out.media = apply_media_ref_index(std::move(run.media), run.run_dir, refs.ok() ? *refs : MediaRefIndex{});
    // The direct method converts once the run is registered (see
    // import_converted_run): a run waiting for its upload holds no history.
    out.convert_history_on_upload = history_needed && method == IngestMethod::Direct;
    // The lines wait on disk, not in memory, for their upload (the run
    // field is written there, under the storage key).
    if (history_needed && method == IngestMethod::Pipeline) {
        auto history = spool_history_tsv(run.history_files);
        if (!history.ok()) return std::move(history).take_error();
        out.history = std::move(*history);
    }
    auto audio = extract_audio_entries(run.history_files, run.folder);
    if (!audio.ok()) return std::move(audio).take_error();
    out.audio = std::move(*audio);
    out.run = std::move(run);
    return out;
}

// Converts one run and hands the outcome to the main loop, a failure travelling the same channel
// as a success. The id and size are taken first, because the run itself is moved into the blocking
// call and a failure must still name it.
asio::awaitable<Status> convert_run_task(std::shared_ptr<DriverState> state, WandbImportRun run,
                                         SemaphorePermit permit, Sender<ConversionMessage> tx, bool history_needed) {
    const std::string id = scanned_run_external_id(run);
    const std::uint64_t bytes = run_files_total_size(run);
    const IngestMethod method = parse_ingest_method(state->services.method);
    // Every method's conversion reads the whole history here, for its media
    // and audio if not for its lines.
    std::optional<SemaphorePermit> held;
    // Waits until the shared budget has room. A run without history files reads none, so it takes
    // no part of the budget.
    if (!run.history_files.empty() && state->services.memory)
        held = co_await state->services.memory->reserve(kConversionMemory);
    if (history_needed) state->counters->converting.fetch_add(1);
    ConversionMessage message;
    try {
        // A conversion that holds a reservation may read with that much; one without falls back to
        // the default share.
        const std::size_t share = held ? kConversionMemory : formats::kDefaultPageShare;
        auto convert = [run = std::move(run), history_needed, method, share]() mutable {
            history::ReadShare within(share);
            return convert_run_blocking(std::move(run), history_needed, method);
        };
        auto converted = co_await run_blocking(std::move(convert));
        if (converted.ok())
            message = std::move(*converted);
        else
            message = ConversionFailure{id, converted.error().display(), bytes};
    } catch (const std::exception& e) {
        message = ConversionFailure{id, fmt::format("conversion panicked: {}", e.what()), bytes};
    }
    if (history_needed) state->counters->converting.fetch_sub(1);
    // The memory goes back before the send. A converted run can wait long in a full channel, and
    // if it kept its reservation the uploads, which draw on the same budget, might find none left
    // to finish and make room.
    held.reset();
    // After Ctrl-C nobody takes the run any more: the send gives up.
    bool sent = co_await tx.send(std::move(message), &state->cancel);
    (void)sent;
    // Released after the send, so a conversion stuck on a full channel keeps its slot and the
    // producer starts no further one. This is what carries the uploads' pace back to the
    // conversions.
    permit.release();
    co_return ok_status();
}

// Starts the conversions in the order of `runs`, each once a conversion permit is free, then waits
// for them all. Every task gets its own copy of the sender.
asio::awaitable<Status> produce_converted_runs(std::shared_ptr<DriverState> state, std::vector<WandbImportRun> runs,
                                               std::shared_ptr<Semaphore> conversions, Sender<ConversionMessage> tx) {
    auto ex = co_await asio::this_coro::executor;
    TaskSet tasks(ex);
    for (WandbImportRun& run : runs) {
        if (state->cancel.cancelled()) break;
        const ImportStage stage = parse_import_stage(state->services.checkpoint->run_phase(scanned_run_external_id(run)));
        // A run whose recorded stage is Snapshot or later needs no history lines again; its
        // conversion still gathers media and audio.
        const bool history_needed = stage < ImportStage::Snapshot;
        auto permit = co_await Semaphore::acquire_owned(conversions, 1, &state->cancel);
        // No permit means that Ctrl-C ended the wait. The runs not yet started keep their recorded
        // phase and are taken up by the next import.
        if (!permit) break;
        tasks.spawn(convert_run_task(state, std::move(run), std::move(*permit), tx, history_needed));
    }
    Status joined = co_await tasks.join_all();
    (void)joined;  // a conversion task that threw has nothing to hand over
    co_return ok_status();
}

// Uploads one converted run and records how it ended. There are three ends: finished, failed, or
// parked in `late` without being counted yet.
asio::awaitable<Status> upload_run_task(std::shared_ptr<DriverState> state, ConvertedRun converted,
                                        SemaphorePermit permit) {
    state->counters->uploading.fetch_add(1);
    const std::string id = scanned_run_external_id(converted.run);
    const std::uint64_t bytes = run_files_total_size(converted.run);
    // The phase goes along so that the upload can carry on from where an earlier import stopped;
    // it is read before the upload has a chance to change it.
    const auto phase = state->services.checkpoint->run_phase(id);
    auto outcome = co_await import_converted_run(state->services, std::move(converted), phase);
    state->counters->uploading.fetch_sub(1);
    // The slot is freed as soon as the upload returns, so the next run can start while this one is
    // being recorded.
    permit.release();
    ImportCheckpoint& checkpoint = *state->services.checkpoint;
    if (outcome.ok() && !outcome->late.generations.empty()) {
        // Finished once the earlier attempt's rows are gone for good, after
        // the uploads, holding no upload slot.
        std::lock_guard lock(state->late_mu);
        // Neither the counts nor the bar move here; settle_late_runs does both for this run once
        // its deletes have ended.
        state->late.push_back(DriverState::LateRun{id, std::move(*outcome), bytes});
        co_return ok_status();
    }
    if (outcome.ok()) {
        // Set only after the whole upload succeeded. skip_finished_import_run drops a run on this
        // phase alone, so setting it earlier would make a later import pass over an incomplete
        // run.
        checkpoint.set_run_phase(id, kPhaseFinished);
        for (const std::string& path : outcome->history_paths)
            checkpoint.mark_file_done(path, static_cast<std::int64_t>(outcome->scalar_rows));
        state->succeeded.fetch_add(1);
        state->counters->done.fetch_add(1);
    } else {
        const std::string error = outcome.error().display();
        checkpoint.mark_run_error(id, error);
        state->count_failure();
        state->bar->println(visible_text(fmt::format("  Error importing {}: {}", id, error)));
    }
    state->bar->inc(bytes);
    co_return ok_status();
}

// The runs that wait for an earlier attempt's inserts to end, all together
// once the uploads are done: each one's generations are deleted again when
// their time has passed, and the run is then finished. Ctrl-C ends the wait;
// the runs left are neither finished nor counted, and their generations stay
// in the checkpoint for the next import.
asio::awaitable<void> settle_late_runs(std::shared_ptr<DriverState> state) {
    std::vector<DriverState::LateRun> late;
    {
        // The list is swapped out under the lock and worked on without it, since the waits below
        // suspend the coroutine and a std::mutex must not be held across that.
        std::lock_guard lock(state->late_mu);
        late.swap(state->late);
    }
    if (late.empty() || state->cancel.cancelled()) co_return;
    // Earliest first, so the waits overlap instead of adding up: with deadlines 10, 25 and 40
    // seconds away the loop sleeps about 10, 15 and 15 seconds, 40 in all and not 75.
    std::sort(late.begin(), late.end(), [](const auto& a, const auto& b) { return a.run.late.after < b.run.late.after; });
    // Deadlines are in seconds since the Unix epoch, hence the system clock; the steady clock has
    // no such fixed origin to compare with.
    const auto wall = [] {
        return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    };
    // The last entry has the latest deadline after the sort. One already past would give a
    // negative number, which must not reach the unsigned conversion below, so it counts as 0.
    const double longest = std::max(0.0, late.back().run.late.after - wall());
    state->bar->println(fmt::format(
        "Waiting up to {} s for an insert of an earlier attempt to end before removing its rows",
        static_cast<std::uint64_t>(std::ceil(longest))));
    ImportCheckpoint& checkpoint = *state->services.checkpoint;
    for (DriverState::LateRun& r : late) {
        const double wait = r.run.late.after - wall();
        if (wait > 0) {
            const bool slept = co_await sleep_for(
                std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(wait)),
                &state->cancel);
            if (!slept) co_return;
        }
        if (state->cancel.cancelled()) co_return;
        Status deleted = ok_status();
        // Stops at the first table that fails. The run then counts as failed and its generations
        // are not forgotten, so a later import still knows which rows to remove.
        for (const std::string& table : r.run.late.tables) {
            deleted = co_await delete_clickhouse_generations(*state->services.clickhouse, table, r.run.late.storage_key,
                                                             r.run.late.generations);
            if (!deleted.ok()) {
                deleted = Error::msg(fmt::format("[{} delete] {}", table == kDatapointsTable ? "scalar" : "histogram",
                                                 deleted.error().display()));
                break;
            }
        }
        if (deleted.ok()) {
            // Reached only when every table's delete succeeded; until then the checkpoint's list
            // is the record of which rows remain.
            if (r.run.late.forget) checkpoint.forget_generations(r.id, r.run.late.generations);
            checkpoint.set_run_phase(r.id, kPhaseFinished);
            for (const std::string& path : r.run.history_paths)
                checkpoint.mark_file_done(path, static_cast<std::int64_t>(r.run.scalar_rows));
            state->succeeded.fetch_add(1);
            state->counters->done.fetch_add(1);
        } else {
            const std::string error = deleted.error().display();
            checkpoint.mark_run_error(r.id, error);
            state->count_failure();
            state->bar->println(visible_text(fmt::format("  Error importing {}: {}", r.id, error)));
        }
        state->bar->inc(r.bytes);
    }
}

// A task that threw: reported, counted, not recorded.
void report_panicked_upload(DriverState& state, const Status& result) {
    if (result.ok()) return;
    std::string what = result.error().display();
    // The prefix is 15 characters long and is cut because the printed line opens with the same
    // words.
    if (what.starts_with("task panicked: ")) what.erase(0, 15);
    state.count_failure();
    state.bar->println("  Task panicked: " + visible_text(what));
}

// Once a second, measures the rate over the last five ticks and redraws the bar. The window is a
// ring that starts as zeros, and each slot is read before it is overwritten, so `old` is the row
// count five ticks ago, or 0 during the first five.
asio::awaitable<void> report_import_progress(std::shared_ptr<DriverState> state, CancelToken stop) {
    std::array<std::uint64_t, 5> window{};
    std::uint64_t k = 0;
    for (;;) {
        bool slept = co_await sleep_for(std::chrono::seconds(1), &stop);
        if (!slept) co_return;
        const ImportCounters& c = *state->counters;
        const std::uint64_t rows = c.rows.load();
        const std::uint64_t old = window[k % 5];
        window[k % 5] = rows;
        ++k;
        // Divides by the ticks seen so far, at most 5. Counts of 100, 300 and 600 give 100/1,
        // 300/2 = 150 and 600/3 = 200; at the sixth tick `old` is 100 and the divisor stays 5. The
        // comparison keeps the unsigned subtraction from wrapping.
        state->rate.store((rows > old ? rows - old : 0) / std::min<std::uint64_t>(k, 5));
        state->show_progress();
    }
}

void print_summary(const ImportSummary& summary, std::uint64_t rows, double seconds) {
    write_line(stdout, "");
    write_line(stdout, "Import complete:");
    write_line(stdout, fmt::format("  Runs: {}/{} succeeded, {} failed", summary.succeeded, summary.total,
                                   summary.failed));
    write_line(stdout, fmt::format("  Rows: {}", format_row_count(rows)));
    write_line(stdout, fmt::format("  Time: {:.1f}s", seconds));
    // Under a second the quotient would mislead: 1,000 rows in 0.2 s would read as 5.0K/s.
    if (rows > 0 && seconds >= 1.0)
        write_line(stdout, fmt::format("  Throughput: {}/s",
                                       format_row_count(static_cast<std::uint64_t>(static_cast<double>(rows) / seconds))));
    if (summary.cancelled)
        write_line(stdout, "  Cancelled by Ctrl-C (checkpoint saved, re-run to resume)");
    else if (summary.failed > 0)
        write_line(stdout, "  Re-run to retry failed imports (checkpoint saved)");
}

}  // namespace

std::string format_row_count(std::uint64_t n) {
    if (n >= 1'000'000) return fmt::format("{:.1f}M", static_cast<double>(n) / 1e6);
    if (n >= 1'000) return fmt::format("{:.1f}K", static_cast<double>(n) / 1e3);
    return std::to_string(n);
}

// The unit of the progress bar. Its total and each run's step are both taken from here, so a
// change in what is counted must apply to both.
std::uint64_t run_files_total_size(const WandbImportRun& run) {
    std::uint64_t total = 0;
    for (const HistoryPart& part : run.history_files)
        if (auto st = part.folder.stat(part.relative, Open::LinksInside)) total += std::uint64_t(st->st_size);
    return total;
}

std::vector<WandbImportRun> skip_finished_import_run(std::vector<WandbImportRun> runs, ImportCheckpoint& checkpoint) {
    std::vector<WandbImportRun> out;
    out.reserve(runs.size());
    for (WandbImportRun& run : runs) {
        const auto phase = checkpoint.run_phase(scanned_run_external_id(run));
        // Any other phase, or none, keeps the run, so one that stopped halfway or failed is tried
        // again.
        if (phase && *phase == kPhaseFinished) continue;
        out.push_back(std::move(run));
    }
    return out;
}

asio::awaitable<Result<ImportSummary>> run_wandb_dir_import(std::vector<WandbImportRun> runs, IngestClient ingest,
                                                            std::string method,
                                                            std::shared_ptr<ImportCheckpoint> checkpoint,
                                                            std::shared_ptr<ClickHouseClient> clickhouse,
                                                            std::uint64_t concurrency) {
    // With 0 there would be no upload permit at all, and the main loop would wait for one until
    // Ctrl-C.
    if (concurrency == 0) co_return Error::msg("concurrency must be >= 1");
    // Must come before the finished runs are dropped: a finished phase under a shared id would
    // otherwise remove both runs without a word.
    const std::vector<ConversionFailure> refused = refuse_shared_run_ids(runs);
    runs = skip_finished_import_run(std::move(runs), *checkpoint);
    ImportSummary summary;
    // When refused runs are all that is left the import still goes on, so that they are reported
    // and counted in the summary.
    if (runs.empty() && refused.empty()) {
        write_line(stdout, "All runs already imported (checkpoint up to date)");
        co_return summary;
    }
    summary.total = runs.size() + refused.size();
    const auto started = std::chrono::steady_clock::now();
    auto ex = co_await asio::this_coro::executor;

    std::uint64_t total_bytes = 0;
    for (const auto& run : runs) total_bytes += run_files_total_size(run);
    for (const ConversionFailure& failure : refused) total_bytes += failure.history_bytes;

    auto state = std::make_shared<DriverState>();
    state->bar = std::make_shared<ProgressBar>(ProgressBar::from_environment(), total_bytes,
                                               ProgressStyle{"{spinner:.green} [{bar:40.cyan/blue}] {msg}", "=>-"});
    state->bar->set_message("0 rows | 0 errors");
    state->counters = std::make_shared<ImportCounters>();
    state->runs = summary.total;
    // One memory budget for every conversion and batch of the import,
    // whatever the concurrency: more uploads wait their turn rather than add
    // memory.
    state->services = UploadServices{std::move(method), std::move(ingest), checkpoint, clickhouse, state->counters,
                                     std::make_shared<HistoryMemory>(kImportHistoryMemory)};
    const std::size_t processors = available_processors();
    // Warnings and retry lines step around the progress bar.
    std::weak_ptr<ProgressBar> weak_bar = state->bar;
    auto past_bar = [weak_bar](std::string_view line) {
        if (auto bar = weak_bar.lock())
            bar->println(line);
        else
            write_line(stderr, line);
    };
    checkpoint->set_warn(past_bar);
    if (clickhouse) clickhouse->notice = past_bar;

    // Ctrl-C: the first lets the runs in flight finish; a second ends the
    // process at once, however stuck a request is.
    SignalListener ctrl_c(SignalPlan{
                              .signals = {SIGINT},
                              .on_first = [bar = state->bar](int) {
                                  bar->println("\nCtrl-C received, finishing in-flight tasks...");
                              },
                              .exit_on_second = 1,
                          },
                          state->cancel);

    // Separate from the Ctrl-C token, so the progress line keeps moving while the uploads in
    // flight finish.
    CancelToken stop_progress;
    TaskSet background(ex);
    // Wraps the reporter to return the Status a TaskSet task gives. The state and token are
    // parameters, not captures, so the coroutine's own frame keeps them alive.
    auto progress = [](std::shared_ptr<DriverState> s, CancelToken stop) -> asio::awaitable<Status> {
        co_await report_import_progress(std::move(s), std::move(stop));
        co_return ok_status();
    };
    background.spawn(progress(state, stop_progress));
    for (const ConversionFailure& failure : refused) state->report_failure("Error importing", failure);

    auto [tx, rx] = make_channel<ConversionMessage>(static_cast<std::size_t>(2 * concurrency));
    auto conversions = std::make_shared<Semaphore>(
        static_cast<std::size_t>(std::min<std::uint64_t>(processors, concurrency)));
    TaskSet producer(ex);
    // The sender is moved away, so this function holds none and the channel can end once the
    // producer and its tasks are done.
    producer.spawn(produce_converted_runs(state, std::move(runs), conversions, std::move(tx)));

    auto upload_permits = std::make_shared<Semaphore>(static_cast<std::size_t>(concurrency));
    TaskSet uploads(ex);
    // Takes one permit and one message per turn. It ends when Ctrl-C stops either wait or when no
    // converted run is left to receive.
    for (;;) {
        // The permit comes first, so converted runs wait in the bounded
        // channel rather than in tasks without a permit.
        auto permit = co_await Semaphore::acquire_owned(upload_permits, 1, &state->cancel);
        if (!permit) break;
        std::optional<ConversionMessage> message = co_await rx.receive(&state->cancel);
        // A run that arrives together with Ctrl-C is dropped here; it has not been marked
        // finished, so the next import takes it again.
        if (!message || state->cancel.cancelled()) break;
        if (auto* failure = std::get_if<ConversionFailure>(&*message)) {
            checkpoint->mark_run_error(failure->external_id, failure->error);
            state->report_failure("Conversion error for", *failure);
            // The permit was not handed to a task and ends with this turn, so a failed conversion
            // uses up no upload slot.
            continue;
        }
        uploads.spawn(upload_run_task(state, std::get<ConvertedRun>(std::move(*message)), std::move(*permit)));
        // Collects the uploads that have already ended, without waiting, so that one that threw is
        // reported during the import and not just at its end.
        for (;;) {
            std::optional<Status> done = uploads.try_join_next();
            if (!done) break;
            report_panicked_upload(*state, *done);
        }
    }
    rx.close();
    // Waits without the cancel token: after Ctrl-C, too, the uploads already started run to their
    // end and are recorded.
    for (;;) {
        std::optional<Status> done = co_await uploads.join_next();
        if (!done) break;
        report_panicked_upload(*state, *done);
    }
    // Comes after the last upload is joined, since upload tasks are what fills `late`; an entry
    // added after the swap would be lost.
    co_await settle_late_runs(state);
    Status produced = co_await producer.join_all();
    (void)produced;
    // Stopped after the late runs and the producer, so the bar stays live through both waits, and
    // before finish(), so no redraw follows it.
    stop_progress.cancel();
    Status stopped = co_await background.join_all();
    (void)stopped;
    state->bar->finish();

    // The tasks that change these counts have all been joined, so the values are final. After
    // Ctrl-C succeeded and failed may add up to less than total.
    summary.succeeded = state->succeeded.load();
    summary.failed = state->failed.load();
    summary.cancelled = state->cancel.cancelled();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    print_summary(summary, state->counters->rows.load(), seconds);
    checkpoint->set_warn({});
    co_return summary;
}

}  // namespace velmora
