/*
 * Takes a run from unregistered to registered: `spawn_run_start` claims the registration slot and
 * starts a task on copied inputs, `run_start` chooses between a resume lookup and an init, and one
 * of the `apply_...` functions brings the single result into the run state. Each of those has to
 * end in `registered_as` or `failed`, since only these free the slot for another attempt. After
 * success the generation and storage key are read back from the registration and written to the
 * metadata file, and until that write succeeds the registration stays marked as not durable. The
 * outcome is also written as the init status.
 */
#include "reporter/registration.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "cloud/run_init_inputs.hpp"
#include "files/held_folder.hpp"
#include "logging/log.hpp"
#include "reporter/config_upload.hpp"
#include "reporter/error_log.hpp"
#include "reporter/log_target.hpp"
#include "reporter/snapshot_payload.hpp"
#include "sync_state/state_files.hpp"
#include "wal/wal.hpp"
#include "wal/wal_records.hpp"

namespace velmora {

Result<std::uint32_t> parse_resume_generation(JsonNode reply, const std::string& run_id) {
    const JsonNode g = reply.find("generation");
    if (!g) return Error::msg(fmt::format("resume response for {} is missing generation", run_id));
    if (!g.is_number_integer())
        return Error::msg(fmt::format("resume response for {} has non-integer generation", run_id));
    // An integer that is not unsigned is negative, so -1 is refused here and printed as signed.
    if (!g.is_number_unsigned())
        return Error::msg(fmt::format("resume response for {} has invalid generation {}", run_id, g.as_i64()));
    const std::uint64_t v = g.as_u64();
    // Checked before the cast, which would turn 4294967296 into generation 0.
    if (v > std::numeric_limits<std::uint32_t>::max())
        return Error::msg(
            fmt::format("resume response for {} has out-of-range generation {}", run_id, v));
    return static_cast<std::uint32_t>(v);
}

Result<std::string> parse_resume_storage_key(JsonNode reply, const std::string& run_id) {
    const JsonNode key = reply.find("storageKey");
    if (key.is_string()) return key.str();
    return Error::msg(fmt::format("resume response for {} is missing storageKey", run_id));
}

std::optional<std::uint64_t> resume_step(JsonNode value) {
    if (value.is_number_unsigned()) return value.as_u64();
    if (value.is_number_integer()) return std::uint64_t{0};  // negative
    if (value.is_number()) {
        const double d = std::trunc(value.as_double());
        // Written as a negation so that NaN gives 0 too, along with -2.5 and with 0.9, which
        // truncates to 0.
        if (!(d > 0)) return std::uint64_t{0};
        // This is 2^64, the first double past the range; casting it or anything larger would be
        // undefined behaviour.
        if (d >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
        return static_cast<std::uint64_t>(d);
    }
    return std::nullopt;
}

void apply_resume_reply(RunState& state, JsonNode reply, std::uint32_t generation, std::string storage_key) {
    if (const JsonNode current = reply.find("currentStep")) {
        if (auto step = resume_step(current)) {
            state.current_step = *step;
            // The service's step counts as acked, so a replay merged later marks the snapshot
            // dirty only for steps beyond it.
            state.snapshot.acked_by_resume(*step);
        }
    }
    std::optional<std::uint64_t> next;
    if (const JsonNode implicit = reply.find("nextImplicitStep")) next = resume_step(implicit);
    // Falls back to the step just set, so this has to follow it: `currentStep` 12 with no usable
    // `nextImplicitStep` gives 12, and with neither the run keeps its own current step for both.
    state.next_implicit_step = next ? *next : state.current_step;
    // An array replaces the names whole, even an empty one; without an array the run keeps the
    // names it has.
    if (const JsonNode listed = reply.find("metricNames"); listed.is_array()) {
        std::vector<std::string> names;
        for (const JsonNode n : listed.elements())
            if (n.is_string()) names.push_back(n.str());
        state.metric_names = std::move(names);
    }
    state.registration.registered_as(generation, std::move(storage_key));
}

bool persist_generation_metadata(const HeldFolder& run_dir, const std::string& run_id,
                                 RunState& state) {
    const Registration& reg = state.registration;
    if (reg.metadata_durable()) return true;
    if (!reg.storage_key()) {
        log::warn(kReporterLog, "Failed to persist generation metadata for {}: storage key missing",
                  run_id);
        return false;
    }
    Json meta = read_metadata_object_or_empty(run_dir);
    meta["generation"] = reg.generation();
    meta["storage_key"] = *reg.storage_key();
    auto written = write_metadata_file(run_dir, meta);
    if (!written.ok()) {
        log::warn(kReporterLog, "Failed to persist generation metadata for {} at {}: {}", run_id,
                  (run_dir / kMetadataFile).string(), written.error().display());
        return false;
    }
    // Set only after a write that worked: the log is cut back on the strength of this mark, and a
    // sync resends under the saved generation and key.
    state.registration.metadata_saved();
    return true;
}

RunStartParams run_start_params(const std::string& run_id, const RunState& state) {
    return RunStartParams{init_run_inputs(run_id, state), state.resume};
}

boost::asio::awaitable<ReporterTaskResult> run_start(ReporterIngest& ingest,
                                                     const RunStartParams& params) {
    auto init = [&]() -> boost::asio::awaitable<ReporterTaskResult> {
        auto reply = co_await ingest.init_run(params);
        if (!reply.ok()) co_return task_result::InitFailed{reply.error().display()};
        co_return task_result::InitSucceeded{reply->generation, reply->external_id,
                                             reply->storage_key};
    };
    if (!params.resume) co_return co_await init();

    auto lookup = co_await ingest.get_run_resume(params.init.run_id);
    // A lookup that failed is not a run that is absent: going on to an init here could create a
    // run despite "must".
    if (!lookup.ok()) co_return task_result::InitFailed{lookup.error().display()};
    const std::string& mode = *params.resume;
    if (mode == "never") {
        if (lookup->found)
            co_return task_result::InitFailed{fmt::format(
                "resume=\"never\" but run {} already exists on server", params.init.run_id)};
        co_return co_await init();
    }
    // Reached by "must" and by every other mode but "never". A found run is resumed; a missing one
    // fails under "must" and is created anew under the rest.
    if (lookup->found) co_return task_result::ResumeSucceeded{std::move(lookup->reply)};
    if (mode == "must")
        co_return task_result::InitFailed{
            fmt::format("resume=\"must\" but run {} not found on server", params.init.run_id)};
    log::warn(kReporterLog, "Resume failed for {}: run not found, creating new", params.init.run_id);
    co_return co_await init();
}

namespace {

// Takes the ingest and the parameters by value: `run_start` only holds references, and the task
// runs on after `spawn_run_start` has returned.
boost::asio::awaitable<void> run_start_task(std::shared_ptr<ReporterIngest> ingest,
                                            RunStartParams params, TaskResultSender results) {
    results.send(co_await run_start(*ingest, params));
}

}  // namespace

void spawn_run_start(const std::string& run_id, RunState& state, const TaskEnv& env) {
    if (!state.registration.start()) return;
    // The last argument turns a task's error text into InitFailed, so that a task that breaks off
    // frees the slot too.
    spawn_reporter_task(env, run_start_task(env.ingest, run_start_params(run_id, state), env.results),
                        [](std::string what) -> ReporterTaskResult {
                            return task_result::InitFailed{std::move(what)};
                        });
}

namespace {

// Names the reporter adopts itself (from a resume reply) pair with the values
// that follow, in the log as in the buffers: they go into the log at once.
// An empty log gets an init record, which carries them.
void log_adopted_names(Wal& wal, const RunState& state) {
    if (wal.size() == 0)
        wal.queue_owned(encode_wal_init_record(state));
    else
        wal.queue_owned(encode_wal_metric_names_record(state.metric_names));
    if (auto st = wal.flush(); !st.ok()) log::warn(kReporterLog, "WAL append failed: {}", st.error().display());
}

}  // namespace

void apply_init_succeeded(const task_result::InitSucceeded& r, TaskResultContext& ctx,
                          RunState& state) {
    state.registration.registered_as(r.generation, r.storage_key);
    // Needs `registered_as` to have run, as it takes the generation and key from there. A failed
    // write does not undo the registration: the init status still reports success and the error
    // log gets a line.
    const bool durable = persist_generation_metadata(ctx.run_dir, ctx.run_id, state);
    if (ctx.env != nullptr) spawn_config_upload(ctx.run_id, state, *ctx.env);
    log::info(kReporterLog, "Registered run {} ({}) on server", ctx.run_id, state.name);
    if (!durable) append_error_log(ctx.run_dir, kMetadataNotDurableLine);
    write_init_status(ctx.run_dir, true, std::nullopt, nullptr);
    if (state.registration.storage_key() && ctx.run_dir.stat(kGitDiffFile, Open::LastLinkFollowed) && ctx.spawn_git_diff_upload)
        ctx.spawn_git_diff_upload(state);
}

void apply_resume_succeeded(const task_result::ResumeSucceeded& r, TaskResultContext& ctx,
                            RunState& state) {
    const JsonNode reply = r.reply->root();
    auto generation = parse_resume_generation(reply, ctx.run_id);
    // An error in the generation is carried over, so the one test below covers both fields and
    // nothing of a half-valid reply reaches the state.
    Result<std::string> key = generation.ok() ? parse_resume_storage_key(reply, ctx.run_id)
                                              : Result<std::string>(generation.error());
    if (!key.ok()) {
        const std::string message = key.error().display();
        log::warn(kReporterLog, "Failed to resume run {}: {}", ctx.run_id, message);
        append_error_log(ctx.run_dir, "resume failed: " + message);
        state.registration.failed();
        record_run_warning(ctx.run_dir, ctx.run_id, state, "error", message);
        write_init_status(ctx.run_dir, false, message, nullptr);
        return;
    }
    const std::vector<std::string> names_before = state.metric_names;
    apply_resume_reply(state, reply, *generation, std::move(key).value());
    if (ctx.wal != nullptr && state.metric_names != names_before) log_adopted_names(*ctx.wal, state);
    const bool durable = persist_generation_metadata(ctx.run_dir, ctx.run_id, state);
    if (ctx.env != nullptr) spawn_config_upload(ctx.run_id, state, *ctx.env);
    log::info(kReporterLog, "Resumed run {} ({})", ctx.run_id, state.name);
    if (!durable) append_error_log(ctx.run_dir, kMetadataNotDurableLine);
    write_init_status(ctx.run_dir, true, std::nullopt, &reply);
}

void apply_init_failed(const task_result::InitFailed& r, TaskResultContext& ctx, RunState& state) {
    log::warn(kReporterLog, "Failed to init run {}: {} — will retry on flush interval", ctx.run_id,
              r.message);
    append_error_log(ctx.run_dir, "init failed: " + r.message);
    // Frees the slot and leaves `registered` alone, so a run not yet registered is started again
    // by the flush tick.
    state.registration.failed();
    record_run_warning(ctx.run_dir, ctx.run_id, state, "error", "init failed: " + r.message);
    write_init_status(ctx.run_dir, false, r.message, nullptr);
}

}  // namespace velmora
