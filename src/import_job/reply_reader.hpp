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
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_write.hpp"
#include "common/result.hpp"

namespace velmora {

// One reply body parsed, with the places of keys that occur twice.
class ReplyDocument {
public:
    // Exactly one JSON value, white space around it allowed.
    static Result<ReplyDocument> parse(std::string_view text);

    const Json& root() const { return shared_->root; }
    // `path` is a member's place as ReplyRecord builds it.
    bool duplicated(const std::string& path) const { return shared_->duplicates.count(path) > 0; }

private:
    struct Shared {
        Json root;
        std::set<std::string> duplicates;
    };
    std::shared_ptr<const Shared> shared_;
};

// The place of member `key` of the value at `path`, and of element `index`.
std::string reply_member_path(const std::string& path, std::string_view key);
std::string reply_element_path(const std::string& path, std::size_t index);

// One JSON object of a reply read as the record `record` ("struct X").
class ReplyRecord {
public:
    // Fails with "invalid type: expected struct X" unless `value` is an object.
    static Result<ReplyRecord> open(const ReplyDocument& doc, const Json& value, std::string path,
                                    std::string record);

    Result<std::string> string(std::string_view key) const;
    Result<bool> boolean(std::string_view key) const;
    Result<std::uint64_t> u64(std::string_view key) const;
    Result<std::vector<std::string>> string_list(std::string_view key) const;
    // Absent and null both give nullopt.
    Result<std::optional<std::vector<std::string>>> optional_string_list(std::string_view key) const;
    // A member that is itself a record.
    Result<ReplyRecord> record(std::string_view key, std::string record) const;
    // A required member present (not null) whose value the caller checks.
    Result<const Json*> required(std::string_view key) const;

    // "<what> for field `key` in struct X: expected <expected>", for checks
    // made by the caller ("invalid type", "invalid value", "unknown variant").
    Error field_error(std::string_view what, std::string_view key, std::string_view expected) const;

    const std::string& name() const { return record_; }

private:
    ReplyRecord(const ReplyDocument& doc, const Json& value, std::string path, std::string record)
        : doc_(&doc), value_(&value), path_(std::move(path)), record_(std::move(record)) {}
    // The member, nullptr when absent; fails when the key occurs twice.
    Result<const Json*> find(std::string_view key) const;

    const ReplyDocument* doc_;
    const Json* value_;
    std::string path_;
    std::string record_;
};

}  // namespace velmora
