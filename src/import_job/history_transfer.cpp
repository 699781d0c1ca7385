// A run's history, segment by segment or window by window, into ClickHouse.

#include "import_job/history_transfer.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "async/blocking.hpp"
#include "json/json_read.hpp"
#include "logging/log.hpp"
#include "net/retry.hpp"
#include "export_wandb/download.hpp"
#include "formats/parquet_reader.hpp"
#include "import_job/run_outcome.hpp"
#include "import_wandb/converter.hpp"
#include "import_wandb/media.hpp"
#include "import_wandb/metadata.hpp"

namespace velmora {
namespace fs = std::filesystem;
using boost::asio::awaitable;

namespace {

// Serves both as the width of a window in steps and as the page size asked for, so a window with
// one row per step fits in one page. Change the two together.
constexpr std::uint64_t kLiveWindowSteps = 1000;
// Either limit is enough to make a checkpoint due: 25 segments or windows since the last one sent,
// or two seconds.
constexpr std::uint64_t kCheckpointBatchStep = 25;
constexpr auto kCheckpointInterval = std::chrono::seconds(2);
// A history segment is downloaded three times at most, 2 s and 4 s apart.
constexpr RetryPolicy kSegmentPolicy{3, std::chrono::seconds(2), std::chrono::seconds(8), "", "", "", kImportJobLog};

// Sends the run's progress to the control plane when enough batches or
// time have passed since the last checkpoint that got through.
struct ProgressCheckpointThrottle {
    // Both fields move forward only when a checkpoint was sent. After a failed one they keep their
    // old values, so a checkpoint that was due stays due at the next batch.
    std::uint64_t last_checkpointed = 0;
    Clock::time_point last_time;

    // Called after each finished batch. With the last checkpoint at 25, a count of 49 is 24
    // further and waits unless two seconds have passed, while 50 is due by count. Reaching the
    // discovered total is due whatever the limits say, so the final count isn't held back.
    awaitable<void> apply(const RunTransferContext& ctx, const ImportRunProgress& progress) {
        const std::uint64_t done = progress.segments_completed;
        if (done == 0) co_return;
        // The counts are unsigned: without the comparison, a count below the last checkpoint would
        // wrap to a huge difference and look due.
        const std::uint64_t since = done > last_checkpointed ? done - last_checkpointed : 0;
        const bool due = done >= progress.segments_discovered || since >= kCheckpointBatchStep ||
                         ctx.time().now() - last_time >= kCheckpointInterval;
        if (!due) co_return;
        const bool sent = co_await checkpoint_run_progress(ctx.control_plane, *ctx.run, ctx.external_id(), "history",
                                                           progress);
        if (sent) {
            last_checkpointed = done;
            last_time = ctx.time().now();
        }
    }
};

// Takes the folder handle and the name by value and moves them into the closure, so the blocking
// thread works on its own copies. The result of the removal is dropped, because a leftover file
// must not change the outcome of the run.
awaitable<void> remove_segment_quietly(JobTempDirHandle dir, fs::path name) {
    auto remove = [dir = std::move(dir), name = std::move(name)] { (void)dir->remove_file(name); };
    co_await run_blocking(std::move(remove));
}

// The segment downloaded to `name`, open for reading through the job's
// folder: whatever the folder's path leads to by now, this is its file.
Result<std::shared_ptr<formats::ByteSource>> open_segment(const JobTempDir& dir, const fs::path& name) {
    auto fd = dir.open_file(name);
    if (!fd) return std::move(fd).take_error();
    return formats::file_source(*fd);
}

// Decides whether downloading the same segment again may help: HTTP 408, 429 and 500 to 599 do, a
// 404 doesn't. Failures of kind Other are told apart by the start of their message, so rewording
// those messages where they are made would silently turn the retry off. Expired URLs are handled
// by the caller before it asks here.
bool is_retryable_segment_failure(const DownloadError& e) {
    if (e.kind == DownloadError::Kind::HttpStatus)
        return e.status == 408 || e.status == 429 || (e.status >= 500 && e.status <= 599);
    if (e.kind == DownloadError::Kind::Other)
        return e.message.starts_with("Read error:") || e.message.starts_with("Download failed after max retries:");
    return false;
}

// A batch failed: a cancellation wins over the batch's error.
awaitable<Result<HistoryTransferEnd>> end_after_failed_batch(const RunTransferContext& ctx, RunImportState& state,
                                                             Error batch_error) {
    if (ctx.cancel_requested()) {
        co_await checkpoint_cancelled_progress(ctx.control_plane, *ctx.run, ctx.external_id(), state.progress);
        co_return HistoryTransferEnd::Cancelled;
    }
    // The progress posted still counts just the batches completed before the failed one. The
    // result of the post is ignored, so that the caller gets the batch's own error and not a
    // reporting error.
    Status posted =
        co_await post_import_run_progress(ctx.control_plane, *ctx.run, ctx.external_id(), "history", state.progress);
    (void)posted;
    co_return std::move(batch_error);
}

// Handles the segments strictly one after another: download, media entries, points, insert,
// removal of the file. Progress moves on after the insert has succeeded, so a segment that failed
// halfway is not counted. Cancellation is looked at between segments, which lets a segment already
// begun run to its end.
awaitable<Result<HistoryTransferEnd>> transfer_segments(const RunTransferContext& ctx, RunImportState& state,
                                                        std::vector<std::string> urls,
                                                        ProgressCheckpointThrottle& throttle) {
    // Two copies of the list are needed. The reference stays as first received and is what renewed
    // lists are checked against; the working copy is replaced by the download when URLs expire,
    // and later segments then start from the renewed URLs.
    const std::vector<std::string> reference = urls;
    std::vector<std::string> working = std::move(urls);
    for (std::size_t i = 0; i < reference.size(); ++i) {
        if (ctx.cancel_requested()) {
            co_await checkpoint_cancelled_progress(ctx.control_plane, *ctx.run, ctx.external_id(), state.progress);
            co_return HistoryTransferEnd::Cancelled;
        }
        // Held to the end of the loop body, so it covers decoding and inserting as well as the
        // download. That also bounds how many segment files the job's runs keep on disk at once.
        auto permit = co_await Semaphore::acquire_owned(ctx.limits.history_segments, 1,
                                                        ctx.control_plane.cancel_token());
        if (!permit) co_return Error::msg("history segment download limiter closed");

        auto created = ctx.temp_dir->create_file(history_segment_temp_name(ctx.external_id(), i));
        if (!created.ok())
            co_return Error::msg(fmt::format("Failed to download history segment {}: {}", i, created.error().display()));
        const fs::path name = *created;
        const fs::path shown = ctx.temp_dir->folder() / name;
        Status downloaded = co_await download_history_segment(ctx.wandb, ctx.entity, ctx.project(), ctx.run_name(), i,
                                                              working, reference, ctx.temp_dir->folder(), name,
                                                              ctx.time());
        // The file already exists at this point, perhaps partly written, so it has to be removed
        // before the error is returned.
        if (!downloaded.ok()) {
            co_await remove_segment_quietly(ctx.temp_dir, name);
            co_return Error::msg(
                fmt::format("Failed to download history segment {}: {}", i, downloaded.error().display()));
        }

        // Copies the folder handle and the name, so the closure doesn't depend on references while
        // it runs on another thread.
        auto open = [dir = ctx.temp_dir, name] { return open_segment(*dir, name); };
        Result<std::shared_ptr<formats::ByteSource>> source = co_await run_blocking(std::move(open));
        // Media metadata is an extra: failing to extract it costs a warning and the points are
        // still imported. A segment that couldn't be opened is passed over here and reported by
        // the read below.
        if (source.ok()) {
            auto extract = [shown, source = *source] { return extract_job_media_entries(shown, source); };
            Result<MediaRefIndex> media = co_await run_blocking(std::move(extract));
            if (media.ok())
                merge_history_media_entries(state.media_index, std::move(*media));
            else
                log::warn(kImportJobLog, "Failed to extract media metadata from segment {}: {}", i,
                          media.error().display());
        }

        // Hands on the error from opening the file, so that an unreadable and an undecodable
        // segment take the same path: a failed batch, after the file is removed.
        auto read = [shown, source, run_id = ctx.external_id()]() -> Result<HistoryPoints> {
            if (!source.ok()) return source.error();
            return read_history_points(run_id, shown, *source);
        };
        Result<HistoryPoints> points = co_await run_blocking(std::move(read));
        Status batch = ok_status();
        if (!points.ok()) {
            batch = Error::msg("Failed to decode/reshape parquet segment: " + points.error().display());
        } else {
            DirectInsertTargets targets = ctx.insert_targets();
            batch = co_await insert_history_direct_clickhouse(std::move(*points), state.max_step, ctx.external_id(),
                                                              targets);
        }
        // Comes before the result is examined, so the file goes away after a failed insert as well
        // as after a good one.
        co_await remove_segment_quietly(ctx.temp_dir, name);
        if (!batch.ok()) co_return co_await end_after_failed_batch(ctx, state, std::move(batch).take_error());

        // Set from the index, not incremented: finishing segment 0 gives 1, and finishing the last
        // one equals the discovered count, which makes the closing checkpoint due.
        state.progress.segments_completed = i + 1;
        state.progress.current_step = state.max_step;
        state.publish_progress();
        co_await throttle.apply(ctx, state.progress);
    }
    co_return HistoryTransferEnd::Done;
}

// Gives the step at which the live windows end, one past the last step expected. Steps may have
// gaps, so the row count alone can be too low: 500 rows with a tail step of 2499 give 2500. A tail
// at the largest 64-bit value is kept as it is, since adding one would wrap to 0.
std::uint64_t live_span(const WandbRun& run) {
    const std::uint64_t tail = run.history_tail_step.value_or(0);
    const std::uint64_t after_tail = tail == std::numeric_limits<std::uint64_t>::max() ? tail : tail + 1;
    return std::max(run.historyLineCount, after_tail);
}

// Rounds up without adding to the span first, which could overflow: 2500 gives 3 pages, 2000 gives
// 2 and 0 gives none.
std::uint64_t live_pages(std::uint64_t span) { return span / kLiveWindowSteps + (span % kLiveWindowSteps ? 1 : 0); }

// Clamps instead of wrapping, so a step too large for the signed type doesn't turn negative.
std::int64_t as_i64(std::uint64_t v) {
    return v > std::uint64_t(std::numeric_limits<std::int64_t>::max()) ? std::numeric_limits<std::int64_t>::max()
                                                                        : std::int64_t(v);
}

// Walks the span in adjoining windows, each starting where the one before ended: a span of 2500 is
// fetched as 0 to 1000, 1000 to 2000 and 2000 to 2500. The same span and page functions give the
// discovered count at the start of the transfer, so both must keep using them.
awaitable<Result<HistoryTransferEnd>> transfer_live_windows(const RunTransferContext& ctx, RunImportState& state,
                                                            ProgressCheckpointThrottle& throttle) {
    const std::uint64_t span = live_span(ctx.run->run);
    const std::uint64_t pages = live_pages(span);
    for (std::uint64_t p = 0; p < pages; ++p) {
        if (ctx.cancel_requested()) {
            co_await checkpoint_cancelled_progress(ctx.control_plane, *ctx.run, ctx.external_id(), state.progress);
            co_return HistoryTransferEnd::Cancelled;
        }
        const std::uint64_t min_step = p * kLiveWindowSteps;
        const std::uint64_t max_step = std::min(min_step + kLiveWindowSteps, span);
        // Close to the top of the 64-bit range the sum above can wrap to a small number. The loop
        // then ends instead of asking for a window that runs backwards.
        if (max_step <= min_step) break;
        auto rows = co_await fetch_live_history_page(ctx.wandb, ctx.entity, ctx.project(), ctx.run_name(),
                                                     as_i64(min_step), as_i64(max_step), kLiveWindowSteps);
        if (!rows.ok())
            co_return Error::msg(fmt::format("Failed to fetch live history page {}: {}", p, rows.error().display()));
        // The captions, the row count and the emptiness test must all be taken before the rows are
        // moved into the closure below.
        merge_history_media_entries(state.media_index, index_media_captions(*rows));
        // Compared later with the number of rows W&B reported, to tell whether the live import was
        // partial.
        state.live_rows_imported = saturating_add(state.live_rows_imported, rows->size());
        const bool had_rows = !rows->empty();

        auto reshape = [rows = std::move(*rows), run_id = ctx.external_id()] {
            return history_rows_to_points(run_id, rows);
        };
        Result<HistoryPoints> points = co_await run_blocking(std::move(reshape));
        Status batch = ok_status();
        if (!points.ok()) {
            batch = Error::msg("Failed to reshape W&B live history rows: " + points.error().display());
        } else {
            DirectInsertTargets targets = ctx.insert_targets();
            batch = co_await insert_history_direct_clickhouse(std::move(*points), state.max_step, ctx.external_id(),
                                                              targets);
        }
        if (!batch.ok()) co_return co_await end_after_failed_batch(ctx, state, std::move(batch).take_error());

        // An empty window leaves the completed count alone, and the next one with rows jumps over
        // it: with rows in windows 0 and 2 but not in 1, the count goes 1, 1, 3.
        if (had_rows) {
            state.live_rows_seen = true;
            state.progress.segments_completed = p + 1;
        }
        state.progress.current_step = state.max_step;
        state.publish_progress();
        co_await throttle.apply(ctx, state.progress);
    }
    co_return HistoryTransferEnd::Done;
}

// Records a warning as a job event. If the post fails, that failure becomes one more warning in
// the run's state, starting with the given prefix, and the run carries on.
awaitable<void> post_run_warning_event(const RunTransferContext& ctx, RunImportState& state, const std::string& text,
                                       Json data, std::string_view failure_prefix) {
    Status posted = co_await post_import_job_event(ctx.control_plane, "warning", "run", ctx.project(), ctx.run_name(),
                                                   text, build_run_event_data(ctx.project(), std::move(data)));
    if (!posted.ok()) state.warnings.push_back(std::string(failure_prefix) + posted.error().display());
}

}  // namespace

// The limits are shared pointers, so the copies handed to the runs of a job draw on the same
// permits. Calling this once per run would give each run limits of its own.
ImportJobLimits new_import_job_limits() {
    return {std::make_shared<Semaphore>(kHistorySegmentPermits), std::make_shared<Semaphore>(kMediaUploadPermits),
            std::make_shared<Semaphore>(kMediaStagedUnits)};
}

std::string_view history_mode_name(HistoryMode mode) {
    switch (mode) {
        case HistoryMode::Parquet: return "parquet";
        case HistoryMode::LiveHistory: return "live-history";
        case HistoryMode::NoHistory: break;
    }
    return "no-history";
}

// Parquet wins as soon as there is one URL. Live history needs both a row count above zero and a
// tail step; a run with 500 rows but no tail step gets no history here, and the shortfall report
// then mentions it.
HistoryMode decide_history_mode(const WandbRun& run, std::size_t url_count) {
    if (url_count > 0) return HistoryMode::Parquet;
    if (run.historyLineCount > 0 && run.history_tail_step) return HistoryMode::LiveHistory;
    return HistoryMode::NoHistory;
}

// The index keeps the segments of one run apart and the external id keeps the runs apart, as the
// runs of a job share one temporary folder.
std::string history_segment_temp_name(std::string_view external_id, std::size_t index) {
    return fmt::format("velmora-wandb-{}-{}.parquet", external_id, index);
}

// For a path seen more than once, the entry with the higher step is kept, whichever segment or
// window came first. On equal steps the entry already in the index stays.
void merge_history_media_entries(HistoryMediaIndex& index, HistoryMediaIndex entries) {
    for (auto& [path, entry] : entries) {
        auto it = index.find(path);
        if (it == index.end())
            index.emplace(path, std::move(entry));
        else if (entry.step > it->second.step)
            it->second = std::move(entry);
    }
}

std::string history_row_not_string_error() { return "W&B history row was not encoded as a JSON string"; }

// All or nothing: a single row that isn't a string, or whose text doesn't parse, fails the page,
// so the caller never imports part of a window unnoticed. An empty history array is valid and
// gives no rows.
Result<HistoryRows> decode_live_history_page(JsonNode data) {
    const JsonNode run = data.find("project").find("run");
    if (!run || run.is_null()) return Error::msg("Run not found in history response");
    const JsonNode history = run.find("history");
    if (!history.is_array()) return Error::msg("Missing history rows in history response");
    HistoryRows rows;
    for (JsonNode element : history.elements()) {
        if (!element.is_string()) return Error::msg(history_row_not_string_error());
        // Rows are encoded twice: the response holds a string whose content is itself the JSON of
        // the row.
        Status row = rows.add(element.str());
        if (!row.ok()) return Error::msg("Failed to decode W&B history row JSON: " + row.error().display());
    }
    return rows;
}

// Makes one request for one window and has no retry of its own. Request errors are passed on as
// they are, and the caller adds the page number.
awaitable<Result<HistoryRows>> fetch_live_history_page(WandbClient wandb, std::string entity, std::string project,
                                                       std::string run_name, std::int64_t min_step,
                                                       std::int64_t max_step, std::uint64_t page_size) {
    Json variables = Json::object();
    variables["entity"] = std::move(entity);
    variables["project"] = std::move(project);
    variables["run"] = std::move(run_name);
    variables["minStep"] = min_step;
    variables["maxStep"] = max_step;
    variables["pageSize"] = page_size;
    auto data = co_await post_wandb_graphql(std::move(wandb), kHistoryPageQuery, std::move(variables));
    if (!data.ok()) co_return std::move(data).take_error();
    co_return decode_live_history_page(graphql_data(*data));
}

// Two loops are nested here: the inner one renews expired URLs and the outer one repeats the
// download after passing failures. Each new attempt starts its renewals afresh, so three attempts
// with three tries each make nine downloads at most. A renewed list is written back through the
// working parameter for the segments that follow.
awaitable<Status> download_history_segment(WandbClient wandb, std::string entity, std::string project,
                                           std::string run_name, std::size_t index, std::vector<std::string>& working,
                                           const std::vector<std::string>& reference, HeldFolder folder,
                                           fs::path name, Clock& clock) {
    // A renewed URL is tried at once, up to three times; a passing failure
    // downloads the segment again after a wait.
    auto attempt = [&](RetryAttempt a) -> awaitable<RetryStep<Status>> {
        std::optional<std::string> previous;
        for (int refresh = 0;; ++refresh) {
            // The list may have been replaced since the caller chose the index, so the bound is
            // tested on each pass before the URL is read.
            if (index >= working.size())
                co_return RetryStep<Status>::stop(Error::msg(
                    fmt::format("W&B parquet URL set missing segment {} for run {}/{}", index, project, run_name)));
            const std::string url = working[index];
            DownloadResult<std::uint64_t> got =
                co_await stream_wandb_file_to_path(wandb, url, folder, name, kTempFileMode);
            if (got.ok()) co_return RetryStep<Status>::stop(ok_status());
            const DownloadError& err = got.error();
            if (err.kind == DownloadError::Kind::PresignedUrlExpired) {
                // The first and second expiry each fetch a new list; the third gives up, and its
                // error is built from the current URL and the one before it.
                if (refresh == 2)
                    co_return RetryStep<Status>::stop(Error::msg(refreshed_url_failure_error(url, previous)));
                previous = url;
                auto fresh = co_await fetch_parquet_history_urls(wandb, entity, project, run_name);
                if (!fresh.ok()) co_return RetryStep<Status>::stop(std::move(fresh).take_error());
                // Earlier segments were imported from the reference list. If the renewed list no
                // longer matches it, the same index could mean other data, so the download stops
                // instead of mixing two versions of the history. The working list is replaced
                // after this check has passed.
                Status same = check_parquet_manifest_unchanged(reference, *fresh, project, run_name);
                if (!same.ok()) co_return RetryStep<Status>::stop(std::move(same));
                working = std::move(*fresh);
                continue;
            }
            // On the last attempt a passing failure falls through to the stop below, which returns
            // the download's own error.
            if (is_retryable_segment_failure(err) && !a.last) {
                log::write(log::Level::Warn, kImportJobLog,
                           "history parquet download failed after internal retries; retrying segment download",
                           {log::field("entity", entity), log::field("project", project),
                            log::field("run_name", run_name), log::field("segment_index", index),
                            log::field("download_attempt", a.number - 1), log::field("refresh_attempt", refresh),
                            log::field("error", err.display())});
                co_return RetryStep<Status>::retry(Error::msg(err.display()));
            }
            co_return RetryStep<Status>::stop(Error::msg(err.display()));
        }
    };
    RetryContext ctx{&clock, nullptr, std::string(), {}};
    // The attempt captures the parameters by reference. Awaiting the retry in this coroutine keeps
    // them alive until the last attempt is over.
    Status done = co_await run_with_retry(kSegmentPolicy, std::move(ctx), std::move(attempt));
    co_return done;
}

// Entry point for a run's history: picks the mode, announces the total and runs the matching
// transfer. The URL count and live totals it leaves in the state are what the shortfall report
// reads, so that report has to come afterwards.
awaitable<Result<HistoryTransferEnd>> transfer_run_history(const RunTransferContext& ctx, RunImportState& state,
                                                           std::vector<std::string> parquet_urls) {
    const WandbRun& run = ctx.run->run;
    const HistoryMode mode = decide_history_mode(run, parquet_urls.size());
    state.parquet_url_count = parquet_urls.size();
    state.progress = ImportRunProgress{};
    if (mode == HistoryMode::Parquet)
        state.progress.segments_discovered = parquet_urls.size();
    else if (mode == HistoryMode::LiveHistory)
        state.progress.segments_discovered = live_pages(live_span(run));
    state.publish_progress();
    if (ctx.axiom)
        push_axiom_event(ctx.axiom, "info",
                         fmt::format("Run {}: history start, {} segments via {}", run.name,
                                     state.progress.segments_discovered, history_mode_name(mode)));
    // Unlike the later checkpoints, this first post must succeed: an error ends the transfer
    // before any history is fetched.
    Status started =
        co_await post_import_run_progress(ctx.control_plane, *ctx.run, ctx.external_id(), "history", state.progress);
    if (!started.ok()) co_return std::move(started).take_error();

    // Starting the clock now puts the first checkpoint due by time two seconds into the transfer.
    // A default time would make the first batch look long overdue.
    ProgressCheckpointThrottle throttle{0, ctx.time().now()};
    switch (mode) {
        case HistoryMode::Parquet:
            co_return co_await transfer_segments(ctx, state, std::move(parquet_urls), throttle);
        case HistoryMode::LiveHistory:
            co_return co_await transfer_live_windows(ctx, state, throttle);
        case HistoryMode::NoHistory:
            break;
    }
    co_return HistoryTransferEnd::Done;
}

// Explains history that W&B reported but that didn't arrive in full. Nothing is said when there
// were parquet URLs or when no rows were reported. Otherwise there are two cases: some live rows
// came, or none did. Trouble in here ends up as warnings and never fails the run.
awaitable<void> report_history_shortfall(const RunTransferContext& ctx, RunImportState& state) {
    const WandbRun& run = ctx.run->run;
    if (state.parquet_url_count != 0 || run.historyLineCount == 0) co_return;
    const std::optional<std::uint64_t> tail = run.history_tail_step;
    const Json tail_json = tail ? Json(*tail) : Json(nullptr);
    if (state.live_rows_seen) {
        // With 2500 rows reported, 2500 imported is complete and ends quietly, while 2400 leads to
        // the warning.
        if (state.live_rows_imported >= run.historyLineCount) co_return;
        // Lifts the run's step to its real end although the last rows may be missing: a highest
        // step of 1800 with a tail of 2499 becomes 2499. A higher step already reached is kept.
        if (tail) state.max_step = std::max(state.max_step, as_i64(*tail));
        std::string text = fmt::format(
            "W&B reported {} history rows but live-history fallback only returned {}; imported partial live history "
            "because no parquet segments were available",
            run.historyLineCount, state.live_rows_imported);
        state.warnings.push_back(text);
        Json data = Json::object();
        data["velmora_external_id"] = ctx.external_id();
        data["history_line_count"] = run.historyLineCount;
        data["live_history_rows_imported"] = state.live_rows_imported;
        data["parquet_segments"] = state.progress.segments_discovered;
        data["history_tail_step"] = tail_json;
        co_await post_run_warning_event(ctx, state, text, std::move(data),
                                        "failed to record partial-live-history warning: ");
        co_return;
    }
    std::string text;
    if (tail) {
        // No row came in to give the run a current step, so the tail step is sent in a snapshot
        // instead. The warning text then depends on whether the control plane accepted it.
        Json snapshot = build_imported_run_snapshot(ctx.external_id(), as_i64(*tail));
        Status posted = co_await post_control_plane_path(ctx.control_plane, "/api/snapshot", std::move(snapshot));
        if (posted.ok()) {
            text = fmt::format(
                "W&B reported {} history rows but exposed no parquet segments; imported metadata only and set "
                "current step from historyTail ({})",
                run.historyLineCount, *tail);
        } else {
            state.warnings.push_back("failed to apply history-tail step fallback after empty parquet import: " +
                                     posted.error().display());
            text = fmt::format(
                "W&B reported {} history rows but exposed no parquet segments; imported metadata only and failed to "
                "set current step from historyTail ({})",
                run.historyLineCount, *tail);
        }
    } else {
        text = fmt::format(
            "W&B reported {} history rows but exposed no parquet segments; imported metadata only and could not "
            "recover a current step",
            run.historyLineCount);
    }
    // Stored before the event is posted, so the run keeps the warning even if the post fails.
    state.warnings.push_back(text);
    Json data = Json::object();
    data["velmora_external_id"] = ctx.external_id();
    data["history_line_count"] = run.historyLineCount;
    data["parquet_segments"] = state.progress.segments_discovered;
    data["history_tail_step"] = tail_json;
    co_await post_run_warning_event(ctx, state, text, std::move(data), "failed to record degraded-history warning: ");
}

}  // namespace velmora
