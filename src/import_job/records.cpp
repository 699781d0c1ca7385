/*
 * Converts between the worker's structs and the control plane's JSON. The builders fill a fresh
 * object key by key, with camelCase keys for the event, lookup and upsert records and snake_case
 * keys for the single-run bodies. The decoders parse the reply, open it as a named record and read
 * one field at a time; the first failure ends decoding and is returned, so a caller gets a
 * complete value or an error, never a half-filled struct. The external id check at the end also
 * guards the ids read from lookup replies.
 */
#include "import_job/records.hpp"

#include <fmt/format.h>

#include "import_job/reply_reader.hpp"

namespace velmora {

namespace {

// Leaves the key out when there is no value, whereas or_null below keeps the key and sends null.
// Which one a field uses is part of the wire format, so they are not interchangeable.
template <class T>
void put_if(Json& obj, const char* key, const std::optional<T>& v) {
    if (v) obj[key] = *v;
}

template <class T>
Json or_null(const std::optional<T>& v) {
    return v ? Json(*v) : Json(nullptr);
}

// The four keys shared by the progress and terminal bodies. The initializing body writes its own
// because it puts the display name and node id ahead of the status.
Json run_identity(const DiscoveredRun& run, std::string_view status, std::string_view external_id) {
    Json body = Json::object();
    body["source_project"] = run.source_project;
    body["source_run_name"] = run.run.name;
    body["status"] = std::string(status);
    body["velmora_external_id"] = std::string(external_id);
    return body;
}

// Writes all five counters, zeros included; a caller with no progress to report must skip the
// call.
void put_progress(Json& body, const ImportRunProgress& p) {
    body["segments_discovered"] = p.segments_discovered;
    body["segments_completed"] = p.segments_completed;
    body["media_discovered"] = p.media_discovered;
    body["media_completed"] = p.media_completed;
    body["current_step"] = p.current_step;
}

Result<ReplyDocument> parse_reply(std::string_view body) { return ReplyDocument::parse(body); }

// Each field is checked before the next is read, so with several bad fields the error names the
// first in this order. The values are moved into the config only after all reads have succeeded.
Result<ClaimedJobConfig> read_config(const ReplyRecord& r) {
    ClaimedJobConfig c;
    auto entity = r.string("entity");
    if (!entity) return std::move(entity).take_error();
    auto projects = r.string_list("projects");
    if (!projects) return std::move(projects).take_error();
    auto names = r.optional_string_list("runNames");
    if (!names) return std::move(names).take_error();
    auto media = r.boolean("includeMedia");
    if (!media) return std::move(media).take_error();
    auto concurrency = r.u64("maxRunConcurrency");
    if (!concurrency) return std::move(concurrency).take_error();
    c.entity = std::move(*entity);
    c.projects = std::move(*projects);
    c.runNames = std::move(*names);
    c.includeMedia = *media;
    c.maxRunConcurrency = *concurrency;
    return c;
}

// Reads in the same way as read_config: the struct is filled only once all three strings are
// there.
Result<ClaimedConnection> read_connection(const ReplyRecord& r) {
    ClaimedConnection c;
    auto key = r.string("wandb_api_key");
    if (!key) return std::move(key).take_error();
    auto url = r.string("wandb_base_url");
    if (!url) return std::move(url).take_error();
    auto entity = r.string("wandb_entity");
    if (!entity) return std::move(entity).take_error();
    c.wandb_api_key = std::move(*key);
    c.wandb_base_url = std::move(*url);
    c.wandb_entity = std::move(*entity);
    return c;
}

// Shared by the wrong-type and unknown-variant errors. It must list the same words as the
// comparisons in read_existing_run, so a new decision has to be added in both places.
constexpr const char* kDecisions = "variant identifier `retry_failed`, `replace_existing` or `skip_up_to_date`";

Result<ExistingRunRecord> read_existing_run(const ReplyRecord& r) {
    ExistingRunRecord rec;
    auto id = r.string("externalId");
    if (!id) return std::move(id).take_error();
    // Checked before the decision is read, so a bad id is reported first. The message states the
    // rule and does not repeat the id.
    if (!is_plain_external_id(*id))
        return r.field_error("invalid value", "externalId",
                             "a plain id (letters, digits, `_` and `-`, at most 128 characters)");
    auto decision = r.required("decision");
    if (!decision) return std::move(decision).take_error();
    // The type is checked before str() is called, so a number or null gives "invalid type" and a
    // string outside the list gives "unknown variant".
    if (!decision->is_string()) return r.field_error("invalid type", "decision", kDecisions);
    const std::string text = decision->str();
    // The match is exact and case-sensitive. An unknown word is an error and does not fall back to
    // the record's default, SkipUpToDate, which would silently leave the run out.
    if (text == "retry_failed") rec.decision = ExistingRunDecision::RetryFailed;
    else if (text == "replace_existing") rec.decision = ExistingRunDecision::ReplaceExisting;
    else if (text == "skip_up_to_date") rec.decision = ExistingRunDecision::SkipUpToDate;
    else return r.field_error("unknown variant", "decision", kDecisions);
    rec.externalId = std::move(*id);
    return rec;
}

}  // namespace

// All six keys are sent each time: an event of the whole job, without project or run, has null in
// "sourceProject" and "runName".
Json import_job_event_json(const ImportJobEvent& e) {
    Json j = Json::object();
    j["level"] = e.level;
    j["scope"] = e.scope;
    j["sourceProject"] = or_null(e.source_project);
    j["runName"] = or_null(e.run_name);
    j["message"] = e.message;
    j["data"] = e.data ? *e.data : Json(nullptr);
    return j;
}

// The absent values differ on purpose of the format: the two ids are left out, while a missing
// tail step is sent as null. A line count of 0 is sent as 0.
Json existing_run_lookup_json(const ExistingRunLookupRequest& r) {
    Json j = Json::object();
    j["sourceProject"] = r.sourceProject;
    j["sourceRunName"] = r.sourceRunName;
    put_if(j, "sourceNodeId", r.sourceNodeId);
    put_if(j, "velmoraExternalId", r.velmoraExternalId);
    j["state"] = r.state;
    j["historyLineCount"] = r.historyLineCount;
    j["historyTailStep"] = or_null(r.historyTailStep);
    return j;
}

// Only an absent optional drops its key. A segmentsCompleted that holds 0 is sent as 0, which
// keeps "none done" apart from "not stated".
Json upsert_run_json(const UpsertRunRequest& r) {
    Json j = Json::object();
    j["sourceProject"] = r.sourceProject;
    j["sourceRunName"] = r.sourceRunName;
    put_if(j, "sourceNodeId", r.sourceNodeId);
    j["displayName"] = r.displayName;
    j["status"] = r.status;
    put_if(j, "velmoraExternalId", r.velmoraExternalId);
    put_if(j, "segmentsDiscovered", r.segmentsDiscovered);
    put_if(j, "segmentsCompleted", r.segmentsCompleted);
    put_if(j, "mediaDiscovered", r.mediaDiscovered);
    put_if(j, "mediaCompleted", r.mediaCompleted);
    put_if(j, "currentStep", r.currentStep);
    put_if(j, "historyLineCount", r.historyLineCount);
    put_if(j, "historyTailStep", r.historyTailStep);
    put_if(j, "fileCount", r.fileCount);
    put_if(j, "mediaProbe", r.mediaProbe);
    put_if(j, "sampledMediaTypes", r.sampledMediaTypes);
    put_if(j, "error", r.error);
    return j;
}

Json build_run_initializing_body(const DiscoveredRun& run, std::string_view external_id) {
    Json body = Json::object();
    body["source_project"] = run.source_project;
    body["source_run_name"] = run.run.name;
    // An empty display name is replaced by the run's name, so the key is not sent empty when the
    // run has a name.
    body["display_name"] = run.run.displayName.empty() ? run.run.name : run.run.displayName;
    body["source_node_id"] = run.run.id;
    body["status"] = "initializing";
    body["velmora_external_id"] = std::string(external_id);
    return body;
}

Json build_run_progress_body(const DiscoveredRun& run, std::string_view external_id, std::string_view status,
                             const ImportRunProgress& progress) {
    Json body = run_identity(run, status, external_id);
    put_progress(body, progress);
    return body;
}

Json build_run_terminal_body(const DiscoveredRun& run, std::string_view external_id, std::string_view status,
                             const std::optional<std::string>& error, bool preserve_imported_run_on_cancel,
                             const std::optional<ImportRunProgress>& progress) {
    Json body = run_identity(run, status, external_id);
    // Without progress the counter keys are missing altogether, so a run that ended before
    // counting anything does not report zeros.
    if (progress) put_progress(body, *progress);
    if (error) body["error"] = *error;
    // The key is only ever sent as true; a cleared flag leaves it out instead of sending false.
    if (preserve_imported_run_on_cancel) body["preserve_imported_run_on_cancel"] = true;
    return body;
}

Json build_run_cleanup_body(std::string_view external_id, std::string_view source_project,
                            std::string_view source_run_name) {
    Json body = Json::object();
    body["external_id"] = std::string(external_id);
    body["source_project"] = std::string(source_project);
    body["source_run_name"] = std::string(source_run_name);
    return body;
}

// Opens the records from the outside in: "job" and its "config", then "connection", then the two
// strings beside them. The record names passed along serve the error texts.
Result<ClaimResponse> decode_claim_response(std::string_view body) {
    auto doc = parse_reply(body);
    if (!doc) return std::move(doc).take_error();
    auto top = ReplyRecord::open(doc->root(), "struct ClaimResponse");
    if (!top) return std::move(top).take_error();
    ClaimResponse c;
    auto job = top->record("job", "struct ClaimedJob");
    if (!job) return std::move(job).take_error();
    auto config_rec = job->record("config", "struct ClaimedJobConfig");
    if (!config_rec) return std::move(config_rec).take_error();
    auto config = read_config(*config_rec);
    if (!config) return std::move(config).take_error();
    auto conn_rec = top->record("connection", "struct ClaimedConnection");
    if (!conn_rec) return std::move(conn_rec).take_error();
    auto conn = read_connection(*conn_rec);
    if (!conn) return std::move(conn).take_error();
    auto ingest = top->string("ingest_base_url");
    if (!ingest) return std::move(ingest).take_error();
    auto org = top->string("org_id");
    if (!org) return std::move(org).take_error();
    // From here on nothing can fail, so the checked parts are simply moved into place.
    c.job.config = std::move(*config);
    c.connection = std::move(*conn);
    c.ingest_base_url = std::move(*ingest);
    c.org_id = std::move(*org);
    return c;
}

Result<HeartbeatResponse> decode_heartbeat_response(std::string_view body) {
    auto doc = parse_reply(body);
    if (!doc) return std::move(doc).take_error();
    auto top = ReplyRecord::open(doc->root(), "struct HeartbeatResponse");
    if (!top) return std::move(top).take_error();
    auto cancel = top->boolean("cancelRequested");
    if (!cancel) return std::move(cancel).take_error();
    return HeartbeatResponse{*cancel};
}

// The result is matched to the requested runs by position, so a null entry must still take up a
// place. One bad entry fails the whole reply, since dropping it would shift the ones after it.
Result<std::vector<std::optional<ExistingRunRecord>>> decode_existing_run_lookup(std::string_view body) {
    auto doc = parse_reply(body);
    if (!doc) return std::move(doc).take_error();
    const JsonNode root = doc->root();
    if (!root.is_array())
        return Error::msg("invalid type, expected a sequence of struct ExistingRunRecord or null");
    std::vector<std::optional<ExistingRunRecord>> out;
    std::size_t i = 0;
    for (JsonNode element : root.elements()) {
        if (element.is_null()) {
            // Adds an empty optional, not a default record, so "no existing run" stays distinct
            // from a decision to skip.
            out.emplace_back();
            ++i;
            continue;
        }
        auto rec = ReplyRecord::open(element, "struct ExistingRunRecord");
        // The index counts from 0 and includes nulls: in a reply of null followed by a bad record,
        // the error starts with "entry 1".
        if (!rec) return Error::msg(fmt::format("entry {}: {}", i, rec.error().display()));
        auto run = read_existing_run(*rec);
        if (!run) return Error::msg(fmt::format("entry {}: {}", i, run.error().display()));
        out.emplace_back(std::move(*run));
        ++i;
    }
    return out;
}

// Gives the parsed document back unread; an error here means the body was not well-formed JSON.
Result<ReplyDocument> decode_any_reply(std::string_view body) { return parse_reply(body); }

bool is_plain_external_id(std::string_view id) {
    // The size is in bytes: 128 passes, 129 does not.
    if (id.empty() || id.size() > 128) return false;
    for (char c : id) {
        // Written as explicit ASCII ranges, so the locale has no say. "run_1-a" passes, while
        // "../a" fails at its first dot, and the bytes of non-ASCII letters match no range.
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

}  // namespace velmora
