#pragma once
// The JSON records that cross the control plane: the bodies the worker
// sends (keys always in the order the control plane documents) and the
// replies it reads. The client adds "job_id" to every action body itself.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json_write.hpp"
#include "basics/result.hpp"
#include "import_job/discovered_run.hpp"
#include "import_job/reply_reader.hpp"

namespace velmora {

// ---- sent ------------------------------------------------------------------

// One entry of the "events" action. Levels: "info", "warning", "error";
// scopes: "job", "run".
struct ImportJobEvent {
    std::string level;
    std::string scope;
    std::optional<std::string> source_project;
    std::optional<std::string> run_name;
    std::string message;
    std::optional<Json> data;
};
Json import_job_event_json(const ImportJobEvent& event);

// One run of a "lookup-existing-runs" request.
struct ExistingRunLookupRequest {
    std::string sourceProject;
    std::string sourceRunName;
    std::optional<std::string> sourceNodeId;
    std::optional<std::string> velmoraExternalId;
    std::string state;
    std::uint64_t historyLineCount = 0;
    std::optional<std::uint64_t> historyTailStep;
};
Json existing_run_lookup_json(const ExistingRunLookupRequest& request);

// One run of an "upsert-runs" request; absent values are left out.
struct UpsertRunRequest {
    std::string sourceProject;
    std::string sourceRunName;
    std::optional<std::string> sourceNodeId;
    std::string displayName;
    std::string status;
    std::optional<std::string> velmoraExternalId;
    std::optional<std::uint64_t> segmentsDiscovered;
    std::optional<std::uint64_t> segmentsCompleted;
    std::optional<std::uint64_t> mediaDiscovered;
    std::optional<std::uint64_t> mediaCompleted;
    std::optional<std::int64_t> currentStep;
    std::optional<std::uint64_t> historyLineCount;
    std::optional<std::uint64_t> historyTailStep;
    std::optional<std::uint64_t> fileCount;
    std::optional<std::string> mediaProbe;
    std::optional<std::vector<std::string>> sampledMediaTypes;
    std::optional<std::string> error;
};
Json upsert_run_json(const UpsertRunRequest& request);

// The counters of one imported run, sent with its progress.
struct ImportRunProgress {
    std::uint64_t segments_discovered = 0;
    std::uint64_t segments_completed = 0;
    std::uint64_t media_discovered = 0;
    std::uint64_t media_completed = 0;
    std::int64_t current_step = 0;

    bool operator==(const ImportRunProgress&) const = default;
};

// The "update-run" body sent once as a run's import starts (status
// "initializing").
Json build_run_initializing_body(const DiscoveredRun& run, std::string_view external_id);

// The "update-run" body of a run's progress under `status`.
Json build_run_progress_body(const DiscoveredRun& run, std::string_view external_id, std::string_view status,
                             const ImportRunProgress& progress);

// The "update-run" body of a run's terminal state: the progress keys when
// progress is given (else the four identifying keys), then "error" when
// given, then "preserve_imported_run_on_cancel": true when the flag is set.
Json build_run_terminal_body(const DiscoveredRun& run, std::string_view external_id, std::string_view status,
                             const std::optional<std::string>& error, bool preserve_imported_run_on_cancel,
                             const std::optional<ImportRunProgress>& progress);

// The "enqueue-run-cleanup" payload.
Json build_run_cleanup_body(std::string_view external_id, std::string_view source_project,
                            std::string_view source_run_name);

// ---- read ------------------------------------------------------------------

struct ClaimedJobConfig {
    std::string entity;
    std::vector<std::string> projects;
    // None: every run passes; an empty list lets none through.
    std::optional<std::vector<std::string>> runNames;
    bool includeMedia = false;
    std::uint64_t maxRunConcurrency = 1;
};

struct ClaimedJob {
    ClaimedJobConfig config;
};

struct ClaimedConnection {
    std::string wandb_api_key;
    std::string wandb_base_url;
    std::string wandb_entity;
};

// The reply of "claim".
struct ClaimResponse {
    ClaimedJob job;
    ClaimedConnection connection;
    std::string ingest_base_url;
    std::string org_id;
};

// The reply of "heartbeat".
struct HeartbeatResponse {
    bool cancelRequested = false;
};

enum class ExistingRunDecision { RetryFailed, ReplaceExisting, SkipUpToDate };

// One non-null entry of the "lookup-existing-runs" reply.
struct ExistingRunRecord {
    std::string externalId;
    ExistingRunDecision decision = ExistingRunDecision::SkipUpToDate;
};

// The readers of the replies. Their errors name record, field and expected
// type, never a value of the reply.
Result<ClaimResponse> decode_claim_response(std::string_view body);
Result<HeartbeatResponse> decode_heartbeat_response(std::string_view body);
// One entry per requested run, in request order; null gives nullopt.
Result<std::vector<std::optional<ExistingRunRecord>>> decode_existing_run_lookup(std::string_view body);
// Any well-formed JSON value, for actions whose reply is not used.
Result<ReplyDocument> decode_any_reply(std::string_view body);

// Letters, digits, "_" and "-", 1 to 128 of them: the only external ids the
// worker accepts from the control plane, since they end up in file names.
bool is_plain_external_id(std::string_view id);

}  // namespace velmora
