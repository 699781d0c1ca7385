/*
 * Imports one W&B run as a single coroutine, import_wandb_run_into_platform, with the helpers
 * above it sharing one RunImport by reference. Metadata and config are read before the run is
 * registered; init, config, history and media then follow in that order, and a stage's error
 * return ends the import there. The posts after media only add to state.warnings when they fail.
 * finish_terminal has to come last, because whether that list is empty decides which terminal
 * status is posted. The counters in state.progress are copied to the caller's slot along the way,
 * so they outlive an import that ends early.
 */
#include "import_job/pipeline.hpp"

#include <fmt/format.h>

#include "cloud/run_config.hpp"
#include "cloud/run_registration.hpp"
#include "json/json_read.hpp"
#include "logging/log.hpp"
#include "basics/text.hpp"
#include "export_wandb/export_options.hpp"
#include "export_wandb/run_manifest.hpp"
#include "import_wandb/metadata.hpp"
#include "import_wandb/upload_stages.hpp"
#include "import_job/media_stage.hpp"

namespace velmora {

namespace {

using boost::asio::awaitable;

// One run's import as it goes: the stages' shared context and state, and
// the run task's last-progress slot, set from the first progress update on.
struct RunImport {
    // References to the caller's objects, so job, run and the slot must stay alive until the
    // import coroutine has ended.
    const JobResources& job;
    const DiscoveredRun& run;
    std::optional<ImportRunProgress>& last_progress;
    RunTransferContext ctx;
    RunImportState state;
    std::string name;
    std::string external_id;

    // ctx gets everything here except its attempt id, which is set after the init request and
    // before the history transfer is given ctx.
    RunImport(const JobResources& j, const DiscoveredRun& r, std::optional<ImportRunProgress>& last)
        : job(j), run(r), last_progress(last), name(r.run.name), external_id(r.external_id) {
        ctx.control_plane = j.control_plane;
        ctx.ingest = j.ingest;
        ctx.wandb = j.wandb;
        ctx.clickhouse = j.clickhouse;
        ctx.entity = j.config.entity;
        // Points at the caller's run, not at a copy.
        ctx.run = &r;
        ctx.cancel = j.cancel;
        ctx.cancel_token = j.cancel_token;
        ctx.limits = j.limits;
        ctx.axiom = j.axiom;
        ctx.temp_dir = j.temp_dir;
        ctx.clock = j.clock;
    }

    // From here on the stages write every progress change into the slot.
    void track_progress() {
        // The assignment has to come first: it fills the optional, and taking the address of the
        // value in an empty one is undefined. Later calls assign into the same value, so the
        // pointer handed to the stages stays valid.
        last_progress = state.progress;
        state.last_progress = &*last_progress;
    }

    awaitable<Status> post_progress(std::string status) {
        // The step is taken over from state.max_step at each post, so a stage that raises only
        // max_step still gets it reported.
        state.progress.current_step = state.max_step;
        // The slot is updated before the request, so the caller has these counters even when the
        // post fails.
        track_progress();
        return post_import_run_progress(job.control_plane, run, external_id, std::move(status), state.progress);
    }

    Json id_data() const {
        Json d = Json::object();
        d["velmora_external_id"] = external_id;
        return d;
    }

    // The message and data are taken by value and moved on; the run's project and name are added
    // here, so callers pass only what is specific to the event.
    awaitable<Status> event(std::string level, std::string message, Json data) const {
        return post_import_job_event(job.control_plane, std::move(level), "run", run.source_project, name,
                                     std::move(message), build_run_event_data(run.source_project, std::move(data)));
    }
};

// wandb-metadata.json is optional: a failed download is one warning event,
// log line and Axiom event, and the run goes on without it.
awaitable<OptionalDoc> read_run_metadata(const RunImport& r) {
    const WandbRun& w = r.run.run;
    // Only a known count of zero skips the download. An absent count says nothing about the files,
    // so the fetch is still tried.
    if (w.fileCount && *w.fileCount == 0) co_return std::nullopt;
    auto fetched =
        co_await fetch_wandb_metadata(r.job.wandb, r.job.config.entity, r.run.source_project, w.name, w.state);
    // A successful reply without a document means no metadata and gives nullopt silently; only a
    // failed fetch goes on to the warning below.
    if (fetched.ok()) co_return fetched->has_value() ? wandb_metadata_fields((*fetched)->root()) : std::nullopt;
    const std::string error = fetched.error().display();
    std::string warning =
        fmt::format("Failed to download wandb-metadata.json; continuing without system metadata: {}", error);
    log::write(log::Level::Warn, kImportJobLog, "wandb metadata download failed; continuing without metadata",
               {log::field("project", r.run.source_project), log::field("run_name", r.name),
                log::field("error", error)});
    push_axiom_event(r.job.axiom, "warn", fmt::format("Run {}: {}", r.name, warning));
    Json data = Json::object();
    data["fileName"] = "wandb-metadata.json";
    data["optional"] = true;
    // A failure to post this event is just logged. Nothing here touches state.warnings, so a
    // missing metadata file alone does not turn "completed" into "completed_with_warnings".
    auto posted = co_await r.event("warning", warning, std::move(data));
    if (!posted.ok())
        log::write(log::Level::Warn, kImportJobLog, "failed to persist optional wandb metadata warning",
                   {log::field("project", r.run.source_project), log::field("run_name", r.name),
                    log::field("error", posted.error().display())});
    co_return std::nullopt;
}

// Here "run_id" holds the W&B run's name and "node_id" its id; the external id is not part of the
// provenance.
Json provenance_object(const RunImport& r) {
    Json meta = Json::object();
    meta["entity"] = r.job.config.entity;
    meta["project"] = r.run.source_project;
    meta["run_id"] = r.run.run.name;
    meta["node_id"] = r.run.run.id;
    Json p = Json::object();
    p["source"] = "wandb";
    p["metadata"] = std::move(meta);
    return p;
}

// Follows the same fallback as build_run_initializing_body, so registration and init carry the
// same name. Keep the two in step.
std::string display_name_of(const WandbRun& w) { return w.displayName.empty() ? w.name : w.displayName; }

// The finish of a run W&B has finished: "/api/stop"; a live run gets a note.
awaitable<void> record_finish(RunImport& r) {
    const WandbRun& w = r.run.run;
    auto at = wandb_run_finished_at_ms(w);
    // The 0 is a filler for a missing time: has_finished_at is then false and the payload is
    // nullopt, so it is never sent as a timestamp.
    auto finish = build_finish_event_payload(w.state, at.has_value(), at.value_or(0));
    if (finish) {
        Json body = Json::object();
        body["run_id"] = r.external_id;
        body["stop"] = std::move(*finish);
        auto st = co_await post_control_plane_path(r.job.control_plane, "/api/stop", std::move(body));
        if (!st.ok()) r.state.warnings.push_back(fmt::format("failed to record imported run stop event: {}",
                                                       st.error().display()));
        // Leaves before the note, so a run gets either the stop request or the live-run note, not
        // both.
        co_return;
    }
    Json data = r.id_data();
    data["wandb_state"] = w.state;
    auto st = co_await r.event("info", "Imported a live W&B run without finalizing its status", std::move(data));
    if (!st.ok())
        r.state.warnings.push_back(fmt::format("failed to record live-run import note: {}", st.error().display()));
}

// The terminal progress update; a failed "completed" is retried once as
// "completed_with_warnings".
awaitable<Result<ImportRunOutcome>> finish_terminal(RunImport& r) {
    // With warnings already collected, "completed" is not tried and there is no second attempt. A
    // status that cannot be stored is still a successful Result, holding an outcome that says so,
    // not an error.
    if (!r.state.warnings.empty()) {
        auto st = co_await r.post_progress("completed_with_warnings");
        if (!st.ok())
            co_return ImportRunOutcome::terminal_status_not_persisted(fmt::format(
                "Run imported with warnings, but failed to persist terminal status: {}", st.error().display()));
    } else {
        auto st = co_await r.post_progress("completed");
        if (st.ok()) co_return ImportRunOutcome::completed();
        const std::string first = st.error().display();
        // Added before the retry, so once the retry succeeds the log count and the final event
        // include the reason the run is not plainly "completed".
        r.state.warnings.push_back(fmt::format("failed to mark run as completed: {}", first));
        auto again = co_await r.post_progress("completed_with_warnings");
        if (!again.ok())
            co_return ImportRunOutcome::terminal_status_not_persisted(
                fmt::format("Run imported, but failed to persist terminal status after retrying "
                            "completed_with_warnings: {} (initial completed update error: {})",
                            again.error().display(), first));
    }
    // Reached from both branches, but only once "completed_with_warnings" has been stored.
    log::write(log::Level::Warn, kImportJobLog, "import completed with warnings",
               {log::field("run_name", r.name), log::field("velmora_external_id", r.external_id),
                log::field("warning_count", r.state.warnings.size())});
    Json data = r.id_data();
    data["warnings"] = r.state.warnings;
    // Warnings "a" and "b" become "a | b" in the message, while data keeps them as separate
    // entries. The result of the post is dropped because the terminal status is already stored.
    std::string joined;
    for (std::size_t i = 0; i < r.state.warnings.size(); ++i) {
        if (i > 0) joined += " | ";
        joined += r.state.warnings[i];
    }
    (void)co_await r.event("warning", fmt::format("Import completed with warnings: {}", joined), std::move(data));
    co_return ImportRunOutcome::completed_with_warnings();
}

}  // namespace

// The state is compared in lower case, but the original spelling is passed along too: "Finished"
// gives the status "finished" next to the state "Finished". A state such as "running" gives
// nullopt.
std::optional<Json> build_finish_event_payload(std::string_view wandb_state, bool has_finished_at,
                                               std::int64_t finished_at_ms) {
    if (wandb_state.empty()) return std::nullopt;
    std::string status = ascii_lowercase(wandb_state);
    if (status != "finished" && status != "crashed" && status != "killed" && status != "failed") return std::nullopt;
    if (!has_finished_at) return std::nullopt;
    return wandb_finish_event(status, wandb_state, finished_at_ms);
}

// An unparseable heartbeatAt falls through to createdAt just like an absent one; nullopt means
// that neither gave a time.
std::optional<std::int64_t> wandb_run_finished_at_ms(const WandbRun& run) {
    if (run.heartbeatAt)
        if (auto t = parse_rfc3339_ms(*run.heartbeatAt)) return t;
    return parse_rfc3339_ms(run.createdAt);
}

// The parameters are references held across every co_await, so the caller must keep them alive
// until the coroutine completes.
awaitable<Result<ImportRunOutcome>> import_wandb_run_into_platform(const JobResources& job, const DiscoveredRun& run,
                                                                   std::optional<ImportRunProgress>& last_progress) {
    RunImport r(job, run, last_progress);
    const WandbRun& w = run.run;

    // Comes first because the tags, host, git info and start time below are all derived from it.
    OptionalDoc metadata = co_await read_run_metadata(r);

    OptionalDoc tags_doc;
    if (!w.tags.empty()) tags_doc = Json{{"tags", w.tags}};
    Json tags = build_env_and_tags(metadata, tags_doc);
    // The config came in W&B's reply and goes whole into the init request's
    // body: it is read in place and sent as text, never as a tree. A config
    // that is not JSON goes up as an empty one.
    UploadConfig init_config{"{}", false};
    // Stays empty when the config is not JSON; the separate config request further down is then
    // skipped.
    std::optional<RunConfigBody> config_body;
    if (auto config = JsonView::parse(w.config)) {
        init_config = wandb_config_for_upload(config->root(), WandbConfigForm::Wrapped);
        auto body = imported_run_config_body(r.external_id, init_config, config->root(), WandbConfigForm::Wrapped);
        // This error returns before the run is registered, so the control plane has no
        // "initializing" record from this attempt yet.
        if (!body.ok()) co_return std::move(body).take_error();
        config_body = std::move(body->body);
        // Only the body member was moved out above, so left_out can still be read. The import goes
        // on, but the warning rules out a plain "completed".
        if (body->left_out) {
            std::string warning = fmt::format("metric definitions left out: {}", body->left_out->display());
            log::write(log::Level::Warn, kImportJobLog, "metric definitions left out",
                       {log::field("project", r.run.source_project), log::field("run_name", r.name),
                        log::field("error", body->left_out->display())});
            r.state.warnings.push_back(std::move(warning));
        }
    }
    HostInfo host = read_host_info(metadata);
    GitInfo git = read_git_info(metadata);
    std::optional<std::int64_t> started_at = parse_started_at(metadata);
    // The start time in the metadata wins; the creation time stands in when it is missing.
    if (!started_at) started_at = parse_rfc3339_ms(w.createdAt);

    auto registered = co_await update_import_run(job.control_plane, build_run_initializing_body(run, r.external_id));
    if (!registered.ok()) co_return std::move(registered).take_error();

    InitRunInputs in;
    in.run_id = r.external_id;
    in.project = run.source_project;
    in.name = display_name_of(w);
    // A time before 1970 is negative and would wrap in the unsigned field, -1 becoming
    // 18446744073709551615, so it is left unset.
    if (started_at && *started_at >= 0) in.started_at = static_cast<std::uint64_t>(*started_at);
    in.tags = std::move(tags);
    // Can be moved only now, since the config body above was built from it.
    in.config = std::move(init_config);
    in.provenance_metadata = provenance_object(r);
    in.notes = w.notes;
    in.group = w.group;
    in.job_type = w.jobType;
    in.sys = host_info_to_json(host);
    in.git = git_info_to_json(git);
    auto init = co_await post_import_run_init(job.ingest, std::move(in));
    if (!init.ok()) co_return std::move(init).take_error();
    // The platform may forget a cleaned-up run, generation included: only a
    // fresh id tells this attempt's inserts from those of the import it
    // replaces.
    r.ctx.attempt = new_clickhouse_attempt_id();

    if (config_body) {
        auto st = co_await post_run_config(job.ingest, std::move(*config_body));
        // Locals of a coroutine live until it ends, so the body is dropped here instead of being
        // held through the history and media transfers.
        config_body.reset();
        if (!st.ok()) co_return std::move(st).take_error();
    }

    auto urls = co_await fetch_parquet_history_urls(job.wandb, job.config.entity, run.source_project, w.name);
    if (!urls.ok()) co_return std::move(urls).take_error();
    // The first tracking call of the import: it fills the slot and sets state.last_progress before
    // the history stage is given the state.
    r.track_progress();
    auto history = co_await transfer_run_history(r.ctx, r.state, std::move(*urls));
    if (!history.ok()) co_return std::move(history).take_error();
    // Cancellation is reported as an outcome inside a successful Result, so callers must look at
    // the outcome and not only at ok().
    if (*history == HistoryTransferEnd::Cancelled) co_return ImportRunOutcome::cancelled();

    if (job.config.includeMedia) {
        auto files = co_await list_wandb_run_files(job.wandb, job.config.entity, run.source_project, w.name,
                                                   std::string("media/"));
        if (!files.ok()) co_return std::move(files).take_error();
        push_axiom_event(job.axiom, "info",
                         fmt::format("Run {}: media start, {} files, {} concurrent uploads", r.name, files->size(),
                                     kMediaUploadPermits));
        // Set before the post, so the "media" update already shows the total. Unlike the
        // "finalizing" post later, a failure of this one ends the import.
        r.state.progress.media_discovered = files->size();
        auto media_progress = co_await r.post_progress("media");
        if (!media_progress.ok()) co_return std::move(media_progress).take_error();
        auto media = co_await import_run_media_stage(r.ctx, r.state, std::move(*files));
        if (!media.ok()) co_return std::move(media).take_error();
        // Refreshes the slot before the cancellation check, so a cancelled run also leaves its
        // latest media counters with the caller.
        r.track_progress();
        if (media->cancelled) {
            co_await checkpoint_cancelled_progress(job.control_plane, run, r.external_id, r.state.progress);
            co_return ImportRunOutcome::cancelled();
        }
        // Media warnings join the run's own, so one of them is enough to end the run as
        // "completed_with_warnings".
        for (auto& warning : media->warnings) r.state.warnings.push_back(std::move(warning));
    }

    co_await report_history_shortfall(r.ctx, r.state);

    auto finalizing = co_await r.post_progress("finalizing");
    if (!finalizing.ok())
        r.state.warnings.push_back(fmt::format("failed to mark run as finalizing: {}", finalizing.error().display()));

    // This and the completion event below may add warnings, so both must stay ahead of
    // finish_terminal.
    co_await record_finish(r);

    auto noted = co_await r.event("info", fmt::format("Imported into velmora run {}", r.external_id), r.id_data());
    if (!noted.ok())
        r.state.warnings.push_back(fmt::format("failed to record import completion event: {}", noted.error().display()));

    co_return co_await finish_terminal(r);
}

}  // namespace velmora
