#pragma once
// One object from members read off outside bytes, in linear time. The
// ordered map under Json searches every key on each insert, so an object
// built member by member costs the square of its size: a run config of a
// hundred thousand keys would take minutes. Every reader that turns bytes
// into an object goes through here instead.

#include <string>
#include <utility>
#include <vector>

#include "json/json_write.hpp"

namespace velmora {

// The members of one object in the order they were read.
using JsonMembers = std::vector<std::pair<std::string, Json>>;

// The object of `members`: a key given twice keeps its first place and
// takes the last value.
Json json_object_of(JsonMembers members);

}  // namespace velmora
