// A run's media files, each in its own task under the job-wide limits.

#include "import_job/media_stage.hpp"

#include <cmath>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "logging/log.hpp"
#include "async/task_set.hpp"

namespace velmora {
using boost::asio::awaitable;

namespace {

// Tasks one run keeps spawned at a time. It equals the 64 job-wide upload permits, so one run can
// use them all, while a run with thousands of files doesn't start a coroutine for each at once.
constexpr std::size_t kMaxTasksPerStage = 64;
constexpr std::uint64_t kSlowStageMs = 2000;
constexpr std::uint64_t kSlowFileMs = 5000;
// Caps the slow-file reports of one run, log lines and Axiom events alike. Slow files past the
// fifth still count in the summary's slow_file_count.
constexpr std::uint64_t kSlowFileEventLimit = 5;
// A checkpoint is due after this many completions or after the interval below, whichever comes
// first.
constexpr std::uint64_t kMediaCheckpointStep = 250;
constexpr auto kMediaCheckpointInterval = std::chrono::seconds(10);

bool supported_media_type(std::string_view type) { return type == "audio" || type == "image"; }

// An absent value becomes JSON null, which keeps "not reported" apart from a measured 0 in the
// events. The log lines write 0 or an empty string for both.
Json optional_json(const std::optional<std::uint64_t>& v) { return v ? Json(*v) : Json(nullptr); }
Json optional_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// Results of finished transfers, waiting for the stage to take them. A task
// pushes its timing before it returns, so every successful join finds one.
struct TimingQueue {
    std::mutex mu;
    std::deque<MediaUploadTiming> items;

    void push(MediaUploadTiming t) {
        std::lock_guard lock(mu);
        items.push_back(std::move(t));
    }
    std::optional<MediaUploadTiming> pop() {
        std::lock_guard lock(mu);
        if (items.empty()) return std::nullopt;
        MediaUploadTiming t = std::move(items.front());
        items.pop_front();
        return t;
    }
};

// Turns every outcome of a transfer into a Status for the joining loop. The timing travels through
// the queue, and a standard exception becomes an error text, so it ends the stage in the same way
// as an ordinary transfer failure.
awaitable<Status> run_media_task(MediaFileTask task, std::shared_ptr<TimingQueue> results) {
    try {
        Result<MediaUploadTiming> r = co_await stage_and_transfer_media_file(std::move(task));
        if (!r.ok()) co_return std::move(r).take_error();
        // The push must come before the return: a join that finds the queue empty skips the file,
        // which would then be missing from the completed count and the summary.
        results->push(std::move(*r));
        co_return ok_status();
    } catch (const std::exception& e) {
        co_return Error::msg(fmt::format("media upload task failed: {}", e.what()));
    }
}

// The reporting side of the stage: checkpoints, slow-file reports and the timing summary. Only the
// loop in import_run_media_stage touches it, never the file tasks, so its counters need no lock.
// It holds references, so the context and the state must outlive it.
class MediaStage {
public:
    MediaStage(const RunTransferContext& ctx, RunImportState& state) : ctx_(ctx), state_(state) {}

    // Runs only when the loop calls it after a completion; no timer stands behind it, so during
    // one long transfer nothing is sent even if ten seconds have passed.
    awaitable<void> checkpoint_if_due() {
        ImportRunProgress& progress = state_.progress;
        const std::uint64_t completed = progress.media_completed;
        if (completed == 0) co_return;
        // The comparison keeps the unsigned subtraction from wrapping round to a huge number,
        // which would make every call due.
        const std::uint64_t since = completed > last_checkpointed_ ? completed - last_checkpointed_ : 0;
        // Due when the last discovered file is done, after 250 more completions, or after ten
        // seconds. With the last checkpoint at 250, a count of 499 gives 249 and waits for the
        // clock, while 500 gives 250 and is sent.
        const bool due = completed >= progress.media_discovered || since >= kMediaCheckpointStep ||
                         ctx_.time().now() - last_checkpoint_time_ >= kMediaCheckpointInterval;
        if (!due) co_return;
        const bool sent =
            co_await checkpoint_run_progress(ctx_.control_plane, *ctx_.run, ctx_.external_id(), "media", progress);
        // Both marks move only when the checkpoint was sent. Otherwise the next completion finds
        // it still due and tries again. The time is read after the send, so a slow request doesn't
        // use up the next interval.
        if (sent) {
            last_checkpointed_ = completed;
            last_checkpoint_time_ = ctx_.time().now();
        }
    }

    void report_slow_file(const MediaUploadTiming& t) {
        // The limit is tested before anything is written, and only reported files raise the
        // counter, so fast files don't use up the five reports.
        if (!is_slow_media_file(t) || slow_events_ >= kSlowFileEventLimit) return;
        ++slow_events_;
        auto [stage, stage_ms] = dominant_media_stage(t.download_ms, t.probe_ms, t.presign_ms, t.put_ms, t.register_ms);
        const MediaRegisterTimings& reg = t.register_timings;
        log::write(log::Level::Info, kImportJobLog, "slow media upload",
                   {log::field("run_name", ctx_.run_name()), log::field("file_name", t.file_name),
                    log::field("media_type", t.media_type), log::field("file_size_bytes", t.size_bytes),
                    log::field("download_ms", t.download_ms), log::field("probe_ms", t.probe_ms),
                    log::field("presign_ms", t.presign_ms), log::field("put_ms", t.put_ms),
                    log::field("register_ms", t.register_ms),
                    log::field("register_worker_ms", reg.register_worker_total_ms.value_or(0)),
                    log::field("register_worker_presign_ms", reg.register_worker_presign_ms.value_or(0)),
                    log::field("register_worker_forward_convex_ms", reg.register_worker_convex_forward_ms.value_or(0)),
                    log::field("register_convex_handler_ms", reg.convex_handler_ms.value_or(0)),
                    log::field("register_convex_mutation_ms", reg.convex_mutation_ms.value_or(0)),
                    log::field("total_ms", t.total_ms), log::field("dominant_stage", stage),
                    log::field("dominant_stage_ms", stage_ms)});
        // The log line above is written in any case; the event needs the job's Axiom handle.
        if (!ctx_.axiom) return;
        Json d = diagnostic_head("mediaUploadSlowFile");
        d["fileName"] = t.file_name;
        d["mediaType"] = t.media_type;
        d["fileSizeBytes"] = t.size_bytes;
        d["downloadMs"] = t.download_ms;
        d["probeMs"] = t.probe_ms;
        d["presignMs"] = t.presign_ms;
        d["putMs"] = t.put_ms;
        d["registerMs"] = t.register_ms;
        d["registerWorkerMs"] = optional_json(reg.register_worker_total_ms);
        d["registerWorkerPresignMs"] = optional_json(reg.register_worker_presign_ms);
        d["registerWorkerForwardConvexMs"] = optional_json(reg.register_worker_convex_forward_ms);
        d["registerConvexHandlerMs"] = optional_json(reg.convex_handler_ms);
        d["registerConvexMutationMs"] = optional_json(reg.convex_mutation_ms);
        d["totalMs"] = t.total_ms;
        d["dominantStage"] = stage;
        d["dominantStageMs"] = stage_ms;
        push_axiom_event(ctx_.axiom, "info", fmt::format("Run {}: slow media upload {}", ctx_.run_name(), t.file_name),
                         std::move(d));
    }

    void report_summary() const;

    // The members every media diagnostic of the run starts with.
    Json diagnostic_head(std::string_view type) const {
        Json d = Json::object();
        d["diagnosticType"] = type;
        d["entity"] = ctx_.entity;
        d["project"] = ctx_.project();
        d["runName"] = ctx_.run_name();
        d["velmoraExternalId"] = ctx_.external_id();
        return d;
    }

    const RunTransferContext& ctx_;
    RunImportState& state_;
    MediaTimingSummary summary_;
    std::uint64_t slow_events_ = 0;
    std::uint64_t last_checkpointed_ = 0;
    // Set by import_run_media_stage before its loop. Left at the clock's epoch, the interval could
    // seem long past at the first completion.
    Clock::time_point last_checkpoint_time_{};
};

void MediaStage::report_summary() const {
    const MediaTimingSummary& s = summary_;
    const std::uint64_t n = s.file_count;
    // Whole milliseconds, rounded down: 1000 ms over 3 files gives 333. The zero test avoids a
    // division by zero when no file was recorded.
    auto avg = [n](std::uint64_t total) { return n == 0 ? 0 : total / n; };
    // Picks the stage with the greatest sum over all files, which can differ from the dominant
    // stage of the slowest single file.
    auto [stage, stage_total] = dominant_media_stage(s.download_ms_total, s.probe_ms_total, s.presign_ms_total,
                                                     s.put_ms_total, s.register_ms_total);
    // Percentage with one decimal: scaling by 1000, rounding and dividing by 10 keeps a single
    // digit. For 1234 ms of 5000 ms, 246.8 rounds to 247 and gives 24.7. A total of 0 gives 0
    // instead of a division by zero.
    const double share =
        s.total_ms_total == 0
            ? 0.0
            : std::round(static_cast<double>(stage_total) * 1000.0 / static_cast<double>(s.total_ms_total)) / 10.0;
    log::write(
        log::Level::Info, kImportJobLog, "media upload timing summary",
        {log::field("run_name", ctx_.run_name()), log::field("media_file_count", n),
         log::field("media_total_bytes", s.total_bytes), log::field("download_ms_total", s.download_ms_total),
         log::field("probe_ms_total", s.probe_ms_total), log::field("presign_ms_total", s.presign_ms_total),
         log::field("put_ms_total", s.put_ms_total), log::field("register_ms_total", s.register_ms_total),
         log::field("register_worker_ms_total", s.register_worker_ms_total),
         log::field("register_worker_presign_ms_total", s.register_worker_presign_ms_total),
         log::field("register_worker_forward_convex_ms_total", s.register_worker_forward_convex_ms_total),
         log::field("register_convex_handler_ms_total", s.register_convex_handler_ms_total),
         log::field("register_convex_mutation_ms_total", s.register_convex_mutation_ms_total),
         log::field("total_ms_total", s.total_ms_total), log::field("download_ms_avg", avg(s.download_ms_total)),
         log::field("probe_ms_avg", avg(s.probe_ms_total)), log::field("presign_ms_avg", avg(s.presign_ms_total)),
         log::field("put_ms_avg", avg(s.put_ms_total)), log::field("register_ms_avg", avg(s.register_ms_total)),
         log::field("register_worker_ms_avg", avg(s.register_worker_ms_total)),
         log::field("register_worker_presign_ms_avg", avg(s.register_worker_presign_ms_total)),
         log::field("register_worker_forward_convex_ms_avg", avg(s.register_worker_forward_convex_ms_total)),
         log::field("register_convex_handler_ms_avg", avg(s.register_convex_handler_ms_total)),
         log::field("register_convex_mutation_ms_avg", avg(s.register_convex_mutation_ms_total)),
         log::field("total_ms_avg", avg(s.total_ms_total)), log::field("dominant_stage", stage),
         log::field("dominant_stage_ms_total", stage_total), log::field("dominant_stage_share_pct", share),
         log::field("slow_file_count", s.slow_file_count),
         log::field("slowest_file_name", s.slowest_file_name.value_or("")),
         log::field("slowest_file_type", s.slowest_file_type.value_or("")),
         log::field("slowest_file_size_bytes", s.slowest_file_size_bytes),
         log::field("slowest_file_total_ms", s.slowest_file_total_ms),
         log::field("slowest_file_dominant_stage", s.slowest_file_dominant_stage.value_or("")),
         log::field("slowest_file_dominant_stage_ms", s.slowest_file_dominant_stage_ms)});
    if (!ctx_.axiom) return;
    Json d = diagnostic_head("mediaUploadSummary");
    d["mediaFileCount"] = n;
    d["mediaTotalBytes"] = s.total_bytes;
    d["downloadMsTotal"] = s.download_ms_total;
    d["probeMsTotal"] = s.probe_ms_total;
    d["presignMsTotal"] = s.presign_ms_total;
    d["putMsTotal"] = s.put_ms_total;
    d["registerMsTotal"] = s.register_ms_total;
    d["registerWorkerMsTotal"] = s.register_worker_ms_total;
    d["registerWorkerPresignMsTotal"] = s.register_worker_presign_ms_total;
    d["registerWorkerForwardConvexMsTotal"] = s.register_worker_forward_convex_ms_total;
    d["registerConvexHandlerMsTotal"] = s.register_convex_handler_ms_total;
    d["registerConvexMutationMsTotal"] = s.register_convex_mutation_ms_total;
    d["totalMsTotal"] = s.total_ms_total;
    d["downloadMsAvg"] = avg(s.download_ms_total);
    d["probeMsAvg"] = avg(s.probe_ms_total);
    d["presignMsAvg"] = avg(s.presign_ms_total);
    d["putMsAvg"] = avg(s.put_ms_total);
    d["registerMsAvg"] = avg(s.register_ms_total);
    d["registerWorkerMsAvg"] = avg(s.register_worker_ms_total);
    d["registerWorkerPresignMsAvg"] = avg(s.register_worker_presign_ms_total);
    d["registerWorkerForwardConvexMsAvg"] = avg(s.register_worker_forward_convex_ms_total);
    d["registerConvexHandlerMsAvg"] = avg(s.register_convex_handler_ms_total);
    d["registerConvexMutationMsAvg"] = avg(s.register_convex_mutation_ms_total);
    d["totalMsAvg"] = avg(s.total_ms_total);
    d["dominantStage"] = stage;
    d["dominantStageMsTotal"] = stage_total;
    d["dominantStageSharePct"] = share;
    d["slowFileCount"] = s.slow_file_count;
    d["slowFileEventLimit"] = kSlowFileEventLimit;
    d["slowestFileName"] = optional_json(s.slowest_file_name);
    d["slowestFileType"] = optional_json(s.slowest_file_type);
    d["slowestFileSizeBytes"] = s.slowest_file_size_bytes;
    d["slowestFileTotalMs"] = s.slowest_file_total_ms;
    d["slowestFileDominantStage"] = optional_json(s.slowest_file_dominant_stage);
    d["slowestFileDominantStageMs"] = s.slowest_file_dominant_stage_ms;
    push_axiom_event(ctx_.axiom, "info", fmt::format("Run {}: media upload timing summary", ctx_.run_name()),
                     std::move(d));
}

}  // namespace

// Rounds a declared size up to whole 8 MiB units, with one unit as the minimum so that even an
// empty file takes part in the budget. Sizes 0 and 8388608 give 1, and 8388609 gives 2. Adding the
// remainder as a separate step avoids the overflow that rounding up before the division would risk
// for sizes near the type's maximum.
std::uint64_t staged_media_units(std::uint64_t size_bytes) {
    const std::uint64_t bytes = std::max(size_bytes, kMediaStagedUnitBytes);
    return bytes / kMediaStagedUnitBytes + (bytes % kMediaStagedUnitBytes ? 1 : 0);
}

// Both limits are inclusive. The total catches files that are slow without one slow stage: five
// stages of 1500 ms each stay under 2000, but a total of 7500 ms passes 5000.
bool is_slow_media_file(const MediaUploadTiming& t) {
    for (std::uint64_t ms : {t.download_ms, t.probe_ms, t.presign_ms, t.put_ms, t.register_ms})
        if (ms >= kSlowStageMs) return true;
    return t.total_ms >= kSlowFileMs;
}

// The strict comparison lets the earlier stage win a tie: download 300, put 300 and register 200
// give "download" with 300. When all are 0 the answer is "download" with 0, so callers get a name
// in every case.
std::pair<std::string, std::uint64_t> dominant_media_stage(std::uint64_t download, std::uint64_t probe,
                                                           std::uint64_t presign, std::uint64_t put,
                                                           std::uint64_t register_ms) {
    std::pair<std::string, std::uint64_t> best{"download", download};
    const std::pair<const char*, std::uint64_t> later[] = {
        {"probe", probe}, {"presign", presign}, {"put", put}, {"register", register_ms}};
    for (const auto& [name, ms] : later)
        if (ms > best.second) best = {name, ms};
    return best;
}

// Adds one finished file to the run's totals. The sums saturate, so an extreme value sticks at the
// maximum instead of wrapping to a small one. Registration timings that were not reported add 0
// while the file still counts, which lowers the averages of those stages.
void record_media_timing(MediaTimingSummary& s, const MediaUploadTiming& t) {
    s.file_count = saturating_add(s.file_count, 1);
    s.total_bytes = saturating_add(s.total_bytes, t.size_bytes);
    s.download_ms_total = saturating_add(s.download_ms_total, t.download_ms);
    s.probe_ms_total = saturating_add(s.probe_ms_total, t.probe_ms);
    s.presign_ms_total = saturating_add(s.presign_ms_total, t.presign_ms);
    s.put_ms_total = saturating_add(s.put_ms_total, t.put_ms);
    s.register_ms_total = saturating_add(s.register_ms_total, t.register_ms);
    const MediaRegisterTimings& reg = t.register_timings;
    s.register_worker_ms_total = saturating_add(s.register_worker_ms_total, reg.register_worker_total_ms.value_or(0));
    s.register_worker_presign_ms_total =
        saturating_add(s.register_worker_presign_ms_total, reg.register_worker_presign_ms.value_or(0));
    s.register_worker_forward_convex_ms_total =
        saturating_add(s.register_worker_forward_convex_ms_total, reg.register_worker_convex_forward_ms.value_or(0));
    s.register_convex_handler_ms_total =
        saturating_add(s.register_convex_handler_ms_total, reg.convex_handler_ms.value_or(0));
    s.register_convex_mutation_ms_total =
        saturating_add(s.register_convex_mutation_ms_total, reg.convex_mutation_ms.value_or(0));
    s.total_ms_total = saturating_add(s.total_ms_total, t.total_ms);
    if (is_slow_media_file(t)) s.slow_file_count = saturating_add(s.slow_file_count, 1);
    // The slowest-file fields are replaced together, so they describe one and the same file. Among
    // equal totals the first recorded stays, and a file with a total of 0 ms never gets in, which
    // leaves the optional fields empty if there was no longer one.
    if (t.total_ms > s.slowest_file_total_ms) {
        auto [stage, stage_ms] = dominant_media_stage(t.download_ms, t.probe_ms, t.presign_ms, t.put_ms, t.register_ms);
        s.slowest_file_name = t.file_name;
        s.slowest_file_type = t.media_type;
        s.slowest_file_size_bytes = t.size_bytes;
        s.slowest_file_total_ms = t.total_ms;
        s.slowest_file_dominant_stage = stage;
        s.slowest_file_dominant_stage_ms = stage_ms;
    }
}

// Moves one file under two job-wide limits: first a transfer slot, then disk budget for its
// declared size. Every task takes them in this order, so two tasks can't each hold what the other
// waits for. A task waiting for disk budget keeps its transfer slot. The abort token is passed to
// both waits.
awaitable<Result<MediaUploadTiming>> stage_and_transfer_media_file(MediaFileTask task) {
    auto upload = co_await Semaphore::acquire_owned(task.limits.media_uploads, 1, &task.abort);
    if (!upload) co_return Error::msg("media upload limiter closed");
    const std::uint64_t units = staged_media_units(task.file.sizeBytes);
    // The whole budget is 256 units, so a request for more could never be met and must fail here
    // instead of waiting. A file of 2147483648 bytes needs exactly 256 and passes; one byte more
    // needs 257 and is refused.
    if (units > kMediaStagedUnits)
        co_return Error::msg(fmt::format("Media file {} is {} bytes, which exceeds the staged-media budget of {} bytes",
                                         task.file.name, task.file.sizeBytes, kMaxStagedMediaBytes));
    auto staged = co_await Semaphore::acquire_owned(task.limits.media_staged_units, units, &task.abort);
    if (!staged) co_return Error::msg("media staged-byte limiter closed");
    // Declared after the permits: the file goes before they are released.
    auto temp = create_temp_media_file(task.temp_dir, task.external_id, task.index, task.file.name);
    if (!temp.ok()) co_return std::move(temp).take_error();
    // Members of the task are moved out here, so everything that reads them, such as the unit
    // count and the temporary file's name, has to come before. The permits and the temporary file
    // stay in this coroutine until the transfer returns.
    MediaTransferRequest request{std::move(task.file),      std::move(task.wandb),
                                 std::move(task.entity),    std::move(task.project),
                                 std::move(task.run_name),  temp->dir(),
                                 temp->name(),              std::move(task.history_entry),
                                 task.index,                task.ingest.with_cancel(task.abort),
                                 std::move(task.external_id), std::move(task.run_state)};
    co_return co_await transfer_wandb_media_file(std::move(request));
}

// Fills up to 64 tasks, then joins one for each further file it starts. A cancellation or a first
// failure stops new starts, but tasks in flight are still joined and counted. The two exclude each
// other: whichever is noticed first decides the outcome, an error text or a cancelled result.
awaitable<Result<MediaStageOutcome>> import_run_media_stage(const RunTransferContext& ctx, RunImportState& state,
                                                            std::vector<WandbFile> files) {
    MediaStage stage(ctx, state);
    stage.last_checkpoint_time_ = ctx.time().now();
    auto ex = co_await boost::asio::this_coro::executor;
    // The run task's abort (the control-plane client's token) ends the
    // waits of the file tasks too.
    const CancelToken* abort = ctx.control_plane.cancel_token();
    // A client without a token gets a default-made one, so the task set has a parent in either
    // case.
    const CancelToken parent = abort ? *abort : CancelToken();
    TaskSet tasks(ex, parent);
    auto results = std::make_shared<TimingQueue>();
    std::vector<std::string> warnings;
    std::optional<std::string> first_failure;
    bool stopping = false;
    std::size_t next = 0;
    std::size_t in_flight = 0;
    ImportRunProgress& progress = state.progress;

    while (next < files.size() || in_flight > 0) {
        const bool open = !stopping && !first_failure;
        // Read on every pass of the loop, and so before each file. Once a failure is recorded the
        // flag is no longer looked at, so a later cancellation doesn't hide the error.
        if (open && ctx.cancel_requested()) stopping = true;
        if (!stopping && !first_failure && next < files.size() && in_flight < kMaxTasksPerStage) {
            WandbFile& file = files[next];
            const std::string type = infer_media_type(file.name);
            if (!supported_media_type(type)) {
                // A skipped file counts as completed; without that the count could not reach
                // media_discovered, and the final checkpoint would not become due by it.
                progress.media_completed = saturating_add(progress.media_completed, 1);
                warnings.push_back(
                    fmt::format("Skipped unsupported W&B media file {} (detected type: {})", file.name, type));
                co_await stage.checkpoint_if_due();
                ++next;
                continue;
            }
            // The history transfer's index ties a file name to the history entry that mentioned
            // it. A file no row mentioned goes on with an empty entry.
            std::optional<HistoryMediaEntry> entry;
            if (auto it = state.media_index.find(file.name); it != state.media_index.end()) entry = it->second;
            // The flag can go up while the file is being prepared, so it is read once more right
            // before the start. `next` stays put, and the loop goes on to drain what is in flight.
            if (ctx.cancel_requested()) {
                stopping = true;
                continue;
            }
            MediaFileTask task{file,          ctx.entity, ctx.project(), ctx.run_name(), ctx.external_id(),
                               std::move(entry), next,    ctx.limits,    ctx.ingest,     ctx.wandb,
                               ctx.temp_dir,  tasks.token(), ctx.run->run.state};
            tasks.spawn(run_media_task(std::move(task), results));
            ++next;
            ++in_flight;
            continue;
        }
        // After a cancellation or failure `next` may stay below the file count forever, so the
        // loop's own condition would not end it. This break does, once the last task is joined.
        if (in_flight == 0) break;
        std::optional<Status> done = co_await tasks.join_next();
        // Counted down before the result is looked at, so that every way out of the checks below
        // leaves the count right and the loop can end.
        --in_flight;
        if (!done) continue;
        if (!done->ok()) {
            // Only the first failure is kept, and none after a cancellation. Later errors are
            // dropped, as the outcome is already settled.
            if (!stopping && !first_failure) first_failure = done->error().display();
            continue;
        }
        std::optional<MediaUploadTiming> timing = results->pop();
        if (!timing) continue;
        progress.media_completed = saturating_add(progress.media_completed, 1);
        if (timing->skip_warning) warnings.push_back(*timing->skip_warning);
        record_media_timing(stage.summary_, *timing);
        stage.report_slow_file(*timing);
        // No checkpoints while draining: a failure posts the final progress itself below, and a
        // cancelled stage returns without one.
        if (!stopping && !first_failure) co_await stage.checkpoint_if_due();
    }
    // Runs for all three outcomes, so the run task's slot also holds the files that finished
    // during the drain.
    state.publish_progress();

    if (first_failure) {
        // Sends the count reached since the last checkpoint before the run ends. The result is
        // ignored so that a failed post doesn't replace the media error, which is the one to
        // report.
        Status posted =
            co_await post_import_run_progress(ctx.control_plane, *ctx.run, ctx.external_id(), "media", progress);
        (void)posted;
        co_return Error::msg(*first_failure);
    }
    // A cancelled stage hands back no warnings and writes no timing summary.
    if (stopping) co_return MediaStageOutcome{true, {}};
    // Stays silent for a run whose files were all unsupported, since only joined transfers are
    // recorded in the summary.
    if (stage.summary_.file_count > 0) stage.report_summary();
    co_return MediaStageOutcome{false, std::move(warnings)};
}

}  // namespace velmora
