#pragma once
// Builders and merges of snapshot objects for the repairs of a replay.
// They never fail and always return new values; object key order is kept
// (a replaced key keeps its place, a new key goes to the end).

#include <cstdint>
#include <optional>
#include <string>

#include "json/json_write.hpp"

namespace velmora {

// {"run_id", "current_step", "next_implicit_step"} in that order.
Json step_fields_snapshot(const std::string& run_id, std::uint64_t current_step,
                          std::uint64_t next_implicit_step);

// Raises the two step fields of `base` to those of `update` when larger.
Json raise_step_fields(const Json& base, const std::optional<Json>& update);

// Lays `fields` over `existing`: run_id from fields, the steps raised, other
// keys of fields added only where existing lacks them.
Json overlay_snapshot_fields(const Json& fields, const std::optional<Json>& existing);

// The subset that is safe to send before the rows it describes have landed.
Json idempotent_snapshot_fields(const Json& snapshot);

// A member that is a JSON integer from 0 to 2^64-1; anything else is none.
std::optional<std::uint64_t> u64_field(const Json& object, const char* key);

}  // namespace velmora
