#pragma once
// How an imported run's W&B metric definitions were built when they were
// read into the JSON library's tree: {name: {step_metric, summary}}, a
// repeated name at its first place with its last definition. The text road
// is held to it byte for byte, by the tests and the fuzz target.

#include <cstdint>
#include <optional>
#include <string>

#include "json/json_write.hpp"
#include "import_wandb/metadata.hpp"

namespace velmora::testing {

inline const Json* tree_member(const Json& v, const char* key) {
    if (!v.is_object()) return nullptr;
    auto it = v.find(key);
    return it == v.end() ? nullptr : &*it;
}

inline std::optional<std::uint64_t> tree_entry_number(const Json* v) {
    if (v == nullptr || !v->is_number_integer()) return std::nullopt;
    if (v->is_number_unsigned()) return v->get<std::uint64_t>();
    const std::int64_t i = v->get<std::int64_t>();
    if (i < 0) return std::nullopt;
    return static_cast<std::uint64_t>(i);
}

inline std::optional<std::string> tree_entry_name(const Json& entry) {
    const Json* name = tree_member(entry, "1");
    if (name == nullptr || !name->is_string()) return std::nullopt;
    return name->get<std::string>();
}

inline std::optional<Json> tree_metric_definitions(const Json& config, bool wrapped) {
    const Json* wandb = tree_member(config, "_wandb");
    if (wandb == nullptr) return std::nullopt;
    if (wrapped)
        if (const Json* value = tree_member(*wandb, "value")) wandb = value;
    if (const Json* value = tree_member(*wandb, "value")) wandb = value;
    const Json* m = tree_member(*wandb, "m");
    if (m == nullptr || !m->is_array()) return std::nullopt;
    static const char* kSummaries[] = {"min", "max", "mean", "best", "last"};
    Json defs = Json::object();
    for (const Json& el : *m) {
        auto name = tree_entry_name(el);
        if (!name || name->empty() || *name == "_step") continue;
        std::optional<std::string> step_metric;
        if (auto idx = tree_entry_number(tree_member(el, "5")); idx && *idx >= 1 && *idx <= m->size()) {
            auto target = tree_entry_name((*m)[static_cast<std::size_t>(*idx - 1)]);
            if (target && !target->empty()) step_metric = std::move(target);
        }
        std::optional<std::string> summary;
        if (const Json* codes = tree_member(el, "7"); codes != nullptr && codes->is_array())
            for (const Json& code : *codes) {
                auto c = tree_entry_number(&code);
                if (c && *c >= 1 && *c <= 5) {
                    summary = kSummaries[*c - 1];
                    break;
                }
            }
        if (!step_metric && !summary) continue;
        Json def = Json::object();
        def["step_metric"] = step_metric ? Json(*step_metric) : Json(nullptr);
        def["summary"] = summary ? Json(*summary) : Json(nullptr);
        defs[*name] = std::move(def);
    }
    if (defs.empty()) return std::nullopt;
    return defs;
}

// The text road's definitions gathered into one text: none when there are
// none.
inline Result<std::optional<std::string>> metric_definitions_text(JsonNode config,
                                                                  WandbConfigForm form = WandbConfigForm::Plain) {
    std::string text;
    auto written = write_wandb_metric_definitions(config, form, [&text](std::string_view piece) {
        text += piece;
        return ok_status();
    });
    if (!written.ok()) return std::move(written).take_error();
    return *written ? std::optional<std::string>(std::move(text)) : std::nullopt;
}

}  // namespace velmora::testing
