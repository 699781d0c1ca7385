// The control-plane records: keys in their documented order, absent values
// left out or sent as null, and the strict readers of the replies, whose
// errors never quote what the reply held.
#include <gtest/gtest.h>

#include "json/json_write.hpp"
#include "import_job/records.hpp"
#include "import_job/run_outcome.hpp"

namespace velmora {
namespace {

std::vector<std::string> keys(const Json& j) {
    std::vector<std::string> out;
    for (auto& [k, v] : j.items()) out.push_back(k);
    return out;
}

// `levels` lists one inside the other.
std::string nested_lists(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

DiscoveredRun sample_run() {
    DiscoveredRun d;
    d.source_project = "P";
    d.run.name = "r1";
    d.run.id = "node-1";
    return d;
}

TEST(RecordsTest, LookupAndUpsertRequestsLeaveOutOrNullTheirAbsentValues) {
    ExistingRunLookupRequest bare{"P", "r1", std::nullopt, std::nullopt, "finished", 7, std::nullopt};
    EXPECT_EQ(json_compact(existing_run_lookup_json(bare)),
              R"({"sourceProject":"P","sourceRunName":"r1","state":"finished","historyLineCount":7,"historyTailStep":null})");
    ExistingRunLookupRequest full{"P", "r1", "n", "x", "running", 7, 6};
    EXPECT_EQ(keys(existing_run_lookup_json(full)),
              (std::vector<std::string>{"sourceProject", "sourceRunName", "sourceNodeId", "velmoraExternalId", "state",
                                        "historyLineCount", "historyTailStep"}));

    UpsertRunRequest u;
    u.sourceProject = "P";
    u.sourceRunName = "r1";
    u.displayName = "Run";
    u.status = "queued";
    EXPECT_EQ(json_compact(upsert_run_json(u)),
              R"({"sourceProject":"P","sourceRunName":"r1","displayName":"Run","status":"queued"})");
    u.sourceNodeId = "n";
    u.velmoraExternalId = "x";
    u.segmentsDiscovered = u.segmentsCompleted = u.mediaDiscovered = u.mediaCompleted = 0;
    u.currentStep = -1;
    u.historyLineCount = 3;
    u.historyTailStep = 2;
    u.fileCount = 9;
    u.mediaProbe = "present";
    u.sampledMediaTypes = std::vector<std::string>{"image"};
    u.error = "e";
    EXPECT_EQ(keys(upsert_run_json(u)),
              (std::vector<std::string>{"sourceProject", "sourceRunName", "sourceNodeId", "displayName", "status",
                                        "velmoraExternalId", "segmentsDiscovered", "segmentsCompleted",
                                        "mediaDiscovered", "mediaCompleted", "currentStep", "historyLineCount",
                                        "historyTailStep", "fileCount", "mediaProbe", "sampledMediaTypes", "error"}));
}

TEST(RecordsTest, UpdateRunBodies) {
    DiscoveredRun run = sample_run();
    ImportRunProgress p{4, 3, 2, 1, -5};
    EXPECT_EQ(json_compact(build_run_progress_body(run, "ext", "history", p)),
              R"({"source_project":"P","source_run_name":"r1","status":"history","velmora_external_id":"ext","segments_discovered":4,"segments_completed":3,"media_discovered":2,"media_completed":1,"current_step":-5})");
    Json full = build_run_terminal_body(run, "ext", "cancelled", std::string("why"), true, p);
    EXPECT_EQ(full.size(), 11u);
    EXPECT_EQ(keys(full).back(), "preserve_imported_run_on_cancel");
    EXPECT_EQ(keys(full)[9], "error");
    EXPECT_EQ(json_compact(build_run_terminal_body(run, "ext", "failed", std::nullopt, false, std::nullopt)),
              R"({"source_project":"P","source_run_name":"r1","status":"failed","velmora_external_id":"ext"})");
    EXPECT_EQ(json_compact(build_run_terminal_body(run, "ext", "failed", std::string("e"), false, std::nullopt)),
              R"({"source_project":"P","source_run_name":"r1","status":"failed","velmora_external_id":"ext","error":"e"})");
    run.run.displayName = "";
    EXPECT_EQ(json_compact(build_run_initializing_body(run, "ext")),
              R"({"source_project":"P","source_run_name":"r1","display_name":"r1","source_node_id":"node-1","status":"initializing","velmora_external_id":"ext"})");
    EXPECT_EQ(json_compact(build_run_cleanup_body("ext", "P", "r1")),
              R"({"external_id":"ext","source_project":"P","source_run_name":"r1"})");
}

constexpr const char* kClaim = R"({
  "job": {"id": "j", "config": {"entity": "E", "projects": ["a", "b"], "includeMedia": true,
                                "maxRunConcurrency": 2, "extra": {"x": [1]}}},
  "connection": {"wandb_api_key": "SECRET-KEY-123", "wandb_base_url": "https://w", "wandb_entity": "E2"},
  "ingest_base_url": "https://i", "org_id": "org"})";

std::string claim_with(const std::string& from, const std::string& to) {
    std::string s = kClaim;
    auto pos = s.find(from);
    EXPECT_NE(pos, std::string::npos) << from;
    return s.replace(pos, from.size(), to);
}

TEST(RecordsTest, ClaimReplyDecodes) {
    auto c = decode_claim_response(kClaim);
    ASSERT_TRUE(c.ok()) << c.error().display();
    EXPECT_EQ(c->job.config.entity, "E");
    EXPECT_EQ(c->job.config.projects, (std::vector<std::string>{"a", "b"}));
    EXPECT_FALSE(c->job.config.runNames.has_value());
    EXPECT_TRUE(c->job.config.includeMedia);
    EXPECT_EQ(c->job.config.maxRunConcurrency, 2u);
    EXPECT_EQ(c->connection.wandb_api_key, "SECRET-KEY-123");
    EXPECT_EQ(c->connection.wandb_entity, "E2");
    EXPECT_EQ(c->org_id, "org");

    auto null_names = decode_claim_response(claim_with("\"includeMedia\"", "\"runNames\": null, \"includeMedia\""));
    ASSERT_TRUE(null_names.ok());
    EXPECT_FALSE(null_names->job.config.runNames.has_value());
    auto empty_names = decode_claim_response(claim_with("\"includeMedia\"", "\"runNames\": [], \"includeMedia\""));
    ASSERT_TRUE(empty_names.ok());
    ASSERT_TRUE(empty_names->job.config.runNames.has_value());
    EXPECT_TRUE(empty_names->job.config.runNames->empty());
}

// Each broken claim reply fails with a text that names the record and the
// field, and never holds the key (or any other value) of the reply.
TEST(RecordsTest, BrokenClaimRepliesNameRecordAndFieldNeverAValue) {
    struct Case {
        std::string body;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {claim_with(", \"org_id\": \"org\"", ""), "missing field `org_id` in struct ClaimResponse"},
        {claim_with("\"maxRunConcurrency\": 2", "\"maxRunConcurrency\": -1"),
         "invalid value (a negative integer) for field `maxRunConcurrency` in struct ClaimedJobConfig: expected u64"},
        {claim_with("\"maxRunConcurrency\": 2", "\"maxRunConcurrency\": 2.5"),
         "invalid type (a floating point number) for field `maxRunConcurrency` in struct ClaimedJobConfig: expected u64"},
        {claim_with("\"maxRunConcurrency\": 2", "\"maxRunConcurrency\": \"SECRET-KEY-123\""),
         "invalid type (a string) for field `maxRunConcurrency` in struct ClaimedJobConfig: expected u64"},
        {claim_with("\"wandb_entity\": \"E2\"", "\"wandb_entity\": \"E2\", \"wandb_api_key\": \"SECRET-KEY-123\""),
         "duplicate field `wandb_api_key` in struct ClaimedConnection"},
        {claim_with("\"wandb_api_key\": \"SECRET-KEY-123\"", "\"wandb_api_key\": [\"SECRET-KEY-123\"]"),
         "invalid type (a sequence) for field `wandb_api_key` in struct ClaimedConnection: expected a string"},
        {claim_with("\"projects\": [\"a\", \"b\"]", "\"projects\": [\"a\", \"SECRET-KEY-123\", 3]"),
         "invalid type (an integer) of an element for field `projects` in struct ClaimedJobConfig: expected a string"},
        {claim_with("\"config\": {", "\"config\": 5, \"c2\": {"),
         "invalid type (an integer) for field `config` in struct ClaimedJob: expected struct ClaimedJobConfig"},
        {"[\"SECRET-KEY-123\"]", "invalid type: a sequence, expected struct ClaimResponse"},
        {"", "EOF while parsing a value"},
        {claim_with("\"maxRunConcurrency\": 2", "\"maxRunConcurrency\": 1e400"), "number overflow parsing '1e400'"},
        {claim_with("\"maxRunConcurrency\": 2", "\"maxRunConcurrency\": -1" + std::string(400, '0')),
         "number overflow parsing '-1" + std::string(400, '0') + "'"},
        {claim_with("\"org_id\": \"org\"}", "\"org_id\": \"org\"} \"SECRET-KEY-123\""), ""},
        {claim_with("\"wandb_api_key\": \"SECRET-KEY-123\"", "\"wandb_api_key\": SECRET-KEY-123"), ""},
        {claim_with("\"org_id\"", "\"zz\": " + nested_lists(100000) + ", \"org_id\""),
         "JSON nested deeper than 2048 levels"},
    };
    for (const auto& c : cases) {
        auto r = decode_claim_response(c.body);
        ASSERT_FALSE(r.ok()) << c.body;
        const std::string text = r.error().display();
        if (!c.expected.empty()) {
            EXPECT_EQ(text, c.expected) << c.body;
        }
        EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
    }
    // Unknown keys, even repeated or nested as deep as a reply may nest, are skipped.
    EXPECT_TRUE(decode_claim_response(claim_with("\"org_id\"", "\"zz\": 1, \"zz\": 2, \"org_id\"")).ok());
    EXPECT_TRUE(decode_claim_response(claim_with("\"org_id\"", "\"zz\": " + nested_lists(2047) + ", \"org_id\"")).ok());
}

TEST(RecordsTest, HeartbeatReplies) {
    auto ok = decode_heartbeat_response(R"({"cancelRequested": false, "other": "x"})");
    ASSERT_TRUE(ok.ok());
    EXPECT_FALSE(ok->cancelRequested);
    EXPECT_TRUE(decode_heartbeat_response(R"({"cancelRequested": true})")->cancelRequested);
    auto empty = decode_heartbeat_response("{}");
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error().display(), "missing field `cancelRequested` in struct HeartbeatResponse");
    EXPECT_FALSE(decode_heartbeat_response(R"({"cancelRequested": "true"})").ok());
    EXPECT_FALSE(decode_heartbeat_response(R"({"cancelRequested": true, "cancelRequested": false})").ok());
}

TEST(RecordsTest, LookupReplies) {
    auto two = decode_existing_run_lookup(R"([null, {"externalId": "x", "decision": "skip_up_to_date"}])");
    ASSERT_TRUE(two.ok()) << two.error().display();
    ASSERT_EQ(two->size(), 2u);
    EXPECT_FALSE((*two)[0].has_value());
    EXPECT_EQ((*two)[1]->externalId, "x");
    EXPECT_EQ((*two)[1]->decision, ExistingRunDecision::SkipUpToDate);
    auto kinds = decode_existing_run_lookup(
        R"([{"externalId": "a", "decision": "retry_failed"}, {"decision": "replace_existing", "externalId": "b-_9"}])");
    ASSERT_TRUE(kinds.ok());
    EXPECT_EQ((*kinds)[0]->decision, ExistingRunDecision::RetryFailed);
    EXPECT_EQ((*kinds)[1]->decision, ExistingRunDecision::ReplaceExisting);

    struct Case {
        std::string body;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {R"([{"externalId": "x", "decision": "delete_everything"}])",
         "entry 0: unknown variant for field `decision` in struct ExistingRunRecord: expected variant identifier "
         "`retry_failed`, `replace_existing` or `skip_up_to_date`"},
        {R"([null, {"decision": "retry_failed"}])", "entry 1: missing field `externalId` in struct ExistingRunRecord"},
        {R"([{"externalId": null, "decision": "retry_failed"}])",
         "entry 0: invalid type (null) for field `externalId` in struct ExistingRunRecord: expected a string"},
        {R"([{"externalId": "../../etc/passwd", "decision": "retry_failed"}])",
         "entry 0: invalid value for field `externalId` in struct ExistingRunRecord: expected a plain id (letters, "
         "digits, `_` and `-`, at most 128 characters)"},
        {R"([{"externalId": "", "decision": "retry_failed"}])", ""},
        {"[{\"externalId\": \"" + std::string(129, 'a') + "\", \"decision\": \"retry_failed\"}]", ""},
        {R"({"runs": []})", "invalid type, expected a sequence of struct ExistingRunRecord or null"},
        {R"([5])", "entry 0: invalid type: an integer, expected struct ExistingRunRecord"},
    };
    for (const auto& c : cases) {
        auto r = decode_existing_run_lookup(c.body);
        ASSERT_FALSE(r.ok()) << c.body;
        if (!c.expected.empty()) {
            EXPECT_EQ(r.error().display(), c.expected);
        }
        EXPECT_EQ(r.error().display().find("passwd"), std::string::npos);
    }
    EXPECT_TRUE(decode_existing_run_lookup("[{\"externalId\": \"" + std::string(128, 'a') +
                                           "\", \"decision\": \"retry_failed\"}]")
                    .ok());
}

TEST(RecordsTest, AnyReplyMustBeOneJsonValue) {
    EXPECT_TRUE(decode_any_reply(" {\"ok\": true} ").ok());
    EXPECT_TRUE(decode_any_reply("null").ok());
    EXPECT_FALSE(decode_any_reply("").ok());
    EXPECT_FALSE(decode_any_reply("{} {}").ok());
    EXPECT_FALSE(decode_any_reply("\xff").ok());
}

TEST(RunOutcomeTest, EventDataCarriesTheSourceProjectLast) {
    EXPECT_EQ(json_compact(build_run_event_data("P", std::nullopt)), R"({"sourceProject":"P"})");
    EXPECT_EQ(json_compact(build_run_event_data("P", Json("text"))), R"({"details":"text","sourceProject":"P"})");
    EXPECT_EQ(json_compact(build_run_event_data("P", Json{{"velmora_external_id", "x"}})),
              R"({"velmora_external_id":"x","sourceProject":"P"})");
    EXPECT_EQ(json_compact(build_run_event_data("P", Json::parse(R"({"sourceProject": "old", "a": 1})"))),
              R"({"sourceProject":"P","a":1})");
}

}  // namespace
}  // namespace velmora
