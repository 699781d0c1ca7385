#pragma once
// Strict reading of the control plane's replies into typed records.
//
// The claim reply carries the W&B API key, and decoding errors travel to
// standard error, to the control plane's "fail" action and to Axiom. So an
// error here names the record, the field and the type expected, and never
// quotes a value met in the reply (not even through the JSON parser's own
// "last read" excerpt).
//
//   missing field `org_id` in struct ClaimResponse
//   duplicate field `job` in struct ClaimResponse
//   invalid type for field `maxRunConcurrency` in struct ClaimedJobConfig: expected u64
//
// Unknown keys are skipped whatever their value; a key given twice is an
// error at any depth, but only for a key the record reads.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json_view.hpp"
#include "basics/result.hpp"

namespace velmora {

// One reply body read in place (never into the JSON library's tree, which
// would cost tens of times the reply); cheap to copy.
class ReplyDocument {
public:
    // Exactly one JSON value, white space around it allowed.
    static Result<ReplyDocument> parse(std::string_view text);

    JsonNode root() const { return view_->root(); }

private:
    std::shared_ptr<const JsonView> view_;
};

// One JSON object of a reply read as the record `record` ("struct X"). It
// reads from its document, which must outlive it.
class ReplyRecord {
public:
    // Fails with "invalid type: expected struct X" unless `value` is an object.
    static Result<ReplyRecord> open(JsonNode value, std::string record);

    Result<std::string> string(std::string_view key) const;
    Result<bool> boolean(std::string_view key) const;
    Result<std::uint64_t> u64(std::string_view key) const;
    Result<std::vector<std::string>> string_list(std::string_view key) const;
    // Absent and null both give nullopt.
    Result<std::optional<std::vector<std::string>>> optional_string_list(std::string_view key) const;
    // A member that is itself a record.
    Result<ReplyRecord> record(std::string_view key, std::string record) const;
    // A required member present (not null) whose value the caller checks.
    Result<JsonNode> required(std::string_view key) const;

    // "<what> for field `key` in struct X: expected <expected>", for checks
    // made by the caller ("invalid type", "invalid value", "unknown variant").
    Error field_error(std::string_view what, std::string_view key, std::string_view expected) const;

    const std::string& name() const { return record_; }

private:
    ReplyRecord(JsonNode value, std::string record) : value_(value), record_(std::move(record)) {}
    // The member, none when absent; fails when the key occurs twice.
    Result<JsonNode> find(std::string_view key) const;

    JsonNode value_;
    std::string record_;
};

}  // namespace velmora
