/*
 * Builds snapshot objects and merges them so that the step fields can rise but not fall. Each
 * merge starts from a copy and reads steps through u64_field, so a step that is missing or of the
 * wrong type counts as absent. Inputs that are not objects are handed back or ignored, with no
 * error.
 */
#include "sync_state/snapshot_fields.hpp"

#include <iterator>
#include <string_view>
#include <unordered_set>

#include "json/json_object.hpp"

namespace velmora {

std::optional<std::uint64_t> u64_field(const Json& object, const char* key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end()) return std::nullopt;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    // An integer stored as signed still counts when it is not negative: 5 passes, while -1 and 5.0
    // are none.
    if (it->is_number_integer()) {
        auto v = it->get<std::int64_t>();
        if (v >= 0) return static_cast<std::uint64_t>(v);
    }
    return std::nullopt;
}

Json step_fields_snapshot(const std::string& run_id, std::uint64_t current_step,
                          std::uint64_t next_implicit_step) {
    Json out = Json::object();
    out["run_id"] = run_id;
    out["current_step"] = current_step;
    out["next_implicit_step"] = next_implicit_step;
    return out;
}

Json raise_step_fields(const Json& base, const std::optional<Json>& update) {
    if (!base.is_object() || !update) return base;
    auto update_current = u64_field(*update, "current_step");
    if (!update_current) return base;

    Json out = base;
    if (*update_current > u64_field(out, "current_step").value_or(0))
        out["current_step"] = *update_current;
    // Without its own next_implicit_step the update's current step stands in: base steps 3 and 4
    // with an update of current_step 7 become 7 and 7.
    std::uint64_t candidate = u64_field(*update, "next_implicit_step").value_or(*update_current);
    if (candidate > u64_field(out, "next_implicit_step").value_or(0))
        out["next_implicit_step"] = candidate;
    return out;
}

Json overlay_snapshot_fields(const Json& fields, const std::optional<Json>& existing) {
    if (!fields.is_object() || !existing || !existing->is_object()) return fields;
    Json out = *existing;
    if (fields.contains("run_id")) out["run_id"] = fields["run_id"];
    for (const char* key : {"current_step", "next_implicit_step"}) {
        auto v = u64_field(fields, key);
        if (v && *v > u64_field(out, key).value_or(0)) out[key] = *v;
    }
    // The other fields the file lacks go after its own, looked up in an
    // index of its keys: a search of the object per field would take the
    // square of a large snapshot.
    std::unordered_set<std::string_view> held;
    // The index holds views of the keys inside `out`, so `out` must not change while it is in use;
    // the step fields are set before this.
    held.reserve(out.size());
    for (auto it = out.begin(); it != out.end(); ++it) held.insert(it.key());
    JsonMembers members;
    for (auto it = fields.begin(); it != fields.end(); ++it) {
        const std::string& key = it.key();
        if (key == "run_id" || key == "current_step" || key == "next_implicit_step") continue;
        if (!held.contains(key)) members.emplace_back(key, it.value());
    }
    if (members.empty()) return out;
    JsonMembers own;
    own.reserve(out.size() + members.size());
    // The values are moved out, so `out` is spent after this loop and only `own` may be used.
    for (auto it = out.begin(); it != out.end(); ++it) own.emplace_back(it.key(), std::move(it.value()));
    std::move(members.begin(), members.end(), std::back_inserter(own));
    return json_object_of(std::move(own));
}

Json idempotent_snapshot_fields(const Json& snapshot) {
    if (!snapshot.is_object()) return snapshot;
    Json out = Json::object();
    for (const char* key : {"run_id", "current_step", "next_implicit_step", "name", "tags", "notes"}) {
        auto it = snapshot.find(key);
        if (it != snapshot.end()) out[key] = *it;
    }
    // A lone current_step of 12 gives next_implicit_step 12 too, copied as it stands with no type
    // check.
    if (!out.contains("next_implicit_step") && snapshot.contains("current_step"))
        out["next_implicit_step"] = snapshot["current_step"];
    return out;
}

}  // namespace velmora
