#pragma once
// How a run config went up when it was read into the JSON library's tree:
// parsed (an imported run's W&B reply form flattened first), W&B's own
// top-level keys taken out, sanitised as a tree and written compact. The
// text road is held to it byte for byte, by the tests and the fuzz target.

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "json/json_read.hpp"
#include "json/json_write.hpp"
#include "export_wandb/run_manifest.hpp"

namespace velmora::testing {

inline Json tree_sanitized(const Json& v, bool& changed) {
    if (v.is_array()) {
        if (v.size() > 8000) {
            changed = true;
            return fmt::format("[removed: array with {} elements]", v.size());
        }
        Json out = Json::array();
        for (const auto& e : v) out.push_back(tree_sanitized(e, changed));
        return out;
    }
    if (v.is_object()) {
        if (v.size() > 1000) {
            changed = true;
            return fmt::format("[removed: object with {} fields]", v.size());
        }
        Json out = Json::object();
        for (auto it = v.begin(); it != v.end(); ++it) {
            bool allowed = true;
            for (unsigned char c : it.key()) allowed = allowed && c >= 0x20 && c < 0x80;
            if (!allowed) {
                changed = true;
                continue;
            }
            out[it.key()] = tree_sanitized(it.value(), changed);
        }
        return out;
    }
    return v;
}

struct TreeConfig {
    std::string text;
    bool changed = false;
};

// `wrapped`: W&B's reply form; `strip`: W&B's own keys left out. A text
// the library refuses goes up as an empty object.
inline TreeConfig tree_config(std::string_view raw, bool wrapped, bool strip) {
    auto parsed = parse_json(wrapped ? flatten_wandb_config(raw) : std::string(raw));
    Json tree = parsed.ok() ? std::move(*parsed) : Json::object();
    if (strip && tree.is_object()) {
        Json kept = Json::object();
        for (auto it = tree.begin(); it != tree.end(); ++it)
            if (!it.key().starts_with("_wandb")) kept[it.key()] = it.value();
        tree = std::move(kept);
    }
    TreeConfig out;
    out.text = json_compact(tree_sanitized(tree, out.changed));
    return out;
}

}  // namespace velmora::testing
