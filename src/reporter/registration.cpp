#include "reporter/registration.hpp"

#include <cmath>
#include <fstream>
#include <limits>

#include <fmt/format.h>

#include "common/log.hpp"
#include "sync/state_files.hpp"

namespace velmora {

namespace {

constexpr const char* kTarget = "velmora::reporter";

}  // namespace

Result<std::uint32_t> parse_resume_generation(const Json& reply, const std::string& run_id) {
    const Json* g = nullptr;
    if (reply.is_object()) {
        auto it = reply.find("generation");
        if (it != reply.end()) g = &*it;
    }
    if (g == nullptr)
        return Error::msg(fmt::format("resume response for {} is missing generation", run_id));
    if (!g->is_number_integer())
        return Error::msg(fmt::format("resume response for {} has non-integer generation", run_id));
    if (!g->is_number_unsigned())
        return Error::msg(fmt::format("resume response for {} has invalid generation {}", run_id,
                                      g->get<std::int64_t>()));
    const auto v = g->get<std::uint64_t>();
    if (v > std::numeric_limits<std::uint32_t>::max())
        return Error::msg(
            fmt::format("resume response for {} has out-of-range generation {}", run_id, v));
    return static_cast<std::uint32_t>(v);
}

Result<std::string> parse_resume_storage_key(const Json& reply, const std::string& run_id) {
    if (reply.is_object()) {
        auto it = reply.find("storageKey");
        if (it != reply.end() && it->is_string()) return it->get<std::string>();
    }
    return Error::msg(fmt::format("resume response for {} is missing storageKey", run_id));
}

std::optional<std::uint64_t> resume_step(const Json& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer()) return std::uint64_t{0};  // negative
    if (value.is_number_float()) {
        const double d = std::trunc(value.get<double>());
        if (!(d > 0)) return std::uint64_t{0};
        if (d >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
        return static_cast<std::uint64_t>(d);
    }
    return std::nullopt;
}

void apply_resume_reply(RunState& state, const Json& reply, std::uint32_t generation,
                        std::string storage_key) {
    state.generation = generation;
    state.storage_key = std::move(storage_key);
    state.generation_metadata_durable = false;
    if (auto it = reply.find("currentStep"); it != reply.end()) {
        if (auto step = resume_step(*it)) {
            state.current_step = *step;
            state.snapshot_acked_step = *step;
        }
    }
    std::optional<std::uint64_t> next;
    if (auto it = reply.find("nextImplicitStep"); it != reply.end()) next = resume_step(*it);
    state.next_implicit_step = next ? *next : state.current_step;
    if (auto it = reply.find("metricNames"); it != reply.end() && it->is_array()) {
        std::vector<std::string> names;
        for (const auto& n : *it)
            if (n.is_string()) names.push_back(n.get<std::string>());
        state.metric_names = std::move(names);
    }
    state.registered = true;
    state.init_in_flight = false;
}

bool persist_generation_metadata(const std::filesystem::path& run_dir, const std::string& run_id,
                                 RunState& state) {
    if (state.generation_metadata_durable) return true;
    if (!state.storage_key) {
        log::warn(kTarget, "Failed to persist generation metadata for {}: storage key missing",
                  run_id);
        return false;
    }
    const auto path = run_dir / "files" / "velmora-metadata.json";
    Json meta = read_metadata_object_or_empty(path);
    meta["generation"] = state.generation;
    meta["storage_key"] = *state.storage_key;
    auto written = write_metadata_file(path, meta);
    if (!written.ok()) {
        log::warn(kTarget, "Failed to persist generation metadata for {} at {}: {}", run_id,
                  path.string(), written.error().display());
        return false;
    }
    state.generation_metadata_durable = true;
    return true;
}

}  // namespace velmora
