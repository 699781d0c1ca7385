#include "cloud/run_config.hpp"

#include <fmt/format.h>

#include "common/log.hpp"

namespace velmora {

namespace {

constexpr std::size_t kMaxObjectMembers = 1000;
constexpr std::size_t kMaxArrayElements = 8000;

bool key_allowed(const std::string& key) {
    for (unsigned char c : key)
        if (c < 0x20 || c >= 0x80) return false;
    return true;
}

Json sanitize(const Json& v, bool& changed) {
    if (v.is_array()) {
        if (v.size() > kMaxArrayElements) {
            changed = true;
            return fmt::format("[removed: array with {} elements]", v.size());
        }
        Json out = Json::array();
        for (const auto& e : v) out.push_back(sanitize(e, changed));
        return out;
    }
    if (v.is_object()) {
        if (v.size() > kMaxObjectMembers) {
            changed = true;
            return fmt::format("[removed: object with {} fields]", v.size());
        }
        Json out = Json::object();
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (!key_allowed(it.key())) {
                changed = true;
                continue;
            }
            out[it.key()] = sanitize(it.value(), changed);
        }
        return out;
    }
    return v;
}

}  // namespace

SanitizedConfig sanitize_for_convex(const Json& value) {
    SanitizedConfig out;
    out.value = sanitize(value, out.changed);
    return out;
}

Json sanitize_config_for_upload(const std::string& run_id, const Json& config) {
    SanitizedConfig s = sanitize_for_convex(config);
    if (s.changed) {
        log::warn(kCloudLog, "Run {}: config sanitized to fit Convex limits (oversized arrays/objects replaced)",
                  run_id);
    }
    return std::move(s.value);
}

boost::asio::awaitable<Status> post_run_config(IngestClient client, std::string run_id, Json config,
                                               std::optional<Json> metric_definitions) {
    Json body = Json::object();
    body["run_id"] = run_id;
    body["config"] = sanitize_config_for_upload(run_id, config);
    if (metric_definitions) body["metric_definitions"] = std::move(*metric_definitions);
    co_return co_await post_json_with_retry_timed(std::move(client), "/ingest/config", std::move(body));
}

}  // namespace velmora
