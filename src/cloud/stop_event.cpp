/*
 * Reads status texts out of a stop event and builds finish and lost_process events. The readers
 * look members up through helpers that give null for a missing member or a value that is not an
 * object, so an event of the wrong shape ends in a fallback text. The builders share
 * make_stop_event, which fixes the member order; the overloads without a time pass in the current
 * clock.
 */
#include "cloud/stop_event.hpp"

#include <chrono>
#include <limits>
#include <optional>

namespace velmora {

namespace {

// The result points into obj, so it is good only while the event lives unchanged.
const Json* member(const Json& obj, const char* key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

const Json* payload_member(const Json& event, const char* key) {
    const Json* payload = member(event, "payload");
    return payload ? member(*payload, key) : nullptr;
}

// payload.code as a signed 64-bit integer; none when absent, fractional or
// out of range.
std::optional<std::int64_t> exit_code(const Json& event) {
    const Json* code = payload_member(event, "code");
    if (!code) return std::nullopt;
    // is_number_integer() also holds for unsigned values, so those are left to the range check
    // below.
    if (code->is_number_integer() && !code->is_number_unsigned()) {
        return code->get<std::int64_t>();
    }
    if (code->is_number_unsigned()) {
        auto u = code->get<std::uint64_t>();
        // 9223372036854775807 still fits; one more gives none, where a plain cast would turn it
        // negative.
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(u);
    }
    return std::nullopt;
}

// kind, at, payload: the order the service and the pending finish file see.
Json make_stop_event(const char* kind, std::uint64_t at, Json payload) {
    Json event = Json::object();
    event["kind"] = kind;
    event["at"] = at;
    event["payload"] = std::move(payload);
    return event;
}

const std::string* text_kind(const Json& event) {
    const Json* kind = member(event, "kind");
    return kind && kind->is_string() ? kind->get_ptr<const std::string*>() : nullptr;
}

}  // namespace

std::string stop_status_from_event(const Json& event) {
    const std::string* kind = text_kind(event);
    if (!kind) return "unknown";
    if (*kind == "exit") return "exit(" + std::to_string(exit_code(event).value_or(0)) + ")";
    if (*kind == "finish") {
        const Json* status = payload_member(event, "status");
        return status && status->is_string() ? status->get<std::string>() : "finish";
    }
    // Other kinds stand for themselves, so a lost_process event reads "lost_process" here but
    // "crashed" as a final status.
    return *kind;
}

// An event without a text kind, or with a kind not named here, counts as "failed". A finish
// event's status is passed on as written, without a check against known values.
std::string final_status_from_event(const Json& event) {
    const std::string* kind = text_kind(event);
    if (!kind) return "failed";
    if (*kind == "exit") return exit_code(event).value_or(0) != 0 ? "failed" : "finished";
    if (*kind == "finish") {
        const Json* status = payload_member(event, "status");
        return status && status->is_string() ? status->get<std::string>() : "finished";
    }
    if (*kind == "lost_process") return "crashed";
    return "failed";
}

// final_status_from_event gives the same text back: "crashed" stored here is read as "crashed",
// although the kind is "finish".
Json stop_event_from_status(std::string_view status, std::uint64_t now_ms) {
    Json payload = Json::object();
    payload["status"] = std::string(status);
    payload["userPayload"] = nullptr;
    return make_stop_event("finish", now_ms, std::move(payload));
}

Json stop_event_from_status(std::string_view status) {
    return stop_event_from_status(status, unix_now_ms());
}

Json lost_process_stop_event(std::string_view reason, std::uint64_t now_ms) {
    Json payload = Json::object();
    payload["suspectedReason"] = std::string(reason);
    return make_stop_event("lost_process", now_ms, std::move(payload));
}

Json lost_process_stop_event(std::string_view reason) {
    return lost_process_stop_event(reason, unix_now_ms());
}

std::uint64_t unix_now_ms() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    // A negative count cast to unsigned would become a time far in the future.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace velmora
