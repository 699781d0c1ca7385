#include "json/json_object.hpp"

#include <cstddef>
#include <string_view>
#include <unordered_map>

namespace velmora {

namespace {

// Below this many members a repeat is looked for by a scan of those kept:
// cheaper than hashing for the small objects most documents are made of.
constexpr std::size_t kScanMembers = 16;

}  // namespace

Json json_object_of(JsonMembers members) {
    // Where each member lands among the kept ones; a repeat hands its value
    // to the first of its key and is dropped.
    std::vector<bool> dropped(members.size(), false);
    std::size_t kept = 0;
    if (members.size() <= kScanMembers) {
        for (std::size_t i = 0; i < members.size(); ++i) {
            std::size_t first = 0;
            while (first < i && (dropped[first] || members[first].first != members[i].first)) ++first;
            if (first < i) {
                members[first].second = std::move(members[i].second);
                dropped[i] = true;
            } else {
                ++kept;
            }
        }
    } else {
        // The views point into the members' own keys, which stay in place:
        // only values move while the index lives.
        std::unordered_map<std::string_view, std::size_t> first_of;
        first_of.reserve(members.size());
        for (std::size_t i = 0; i < members.size(); ++i) {
            auto [at, added] = first_of.try_emplace(members[i].first, i);
            if (added) {
                ++kept;
            } else {
                members[at->second].second = std::move(members[i].second);
                dropped[i] = true;
            }
        }
    }

    Json object(Json::value_t::object);
    auto& map = object.get_ref<Json::object_t&>();
    // Room for all at once: the map's keys are const, so a move of its
    // storage would copy every key.
    map.reserve(kept);
    // Straight onto the map's vector: its own insert would search every key
    // again, and each key is known to be new.
    for (std::size_t i = 0; i < members.size(); ++i)
        if (!dropped[i]) map.Container::emplace_back(std::move(members[i].first), std::move(members[i].second));
    return object;
}

}  // namespace velmora
