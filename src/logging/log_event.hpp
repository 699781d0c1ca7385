#pragma once
// What an event is made of: its level and the named values written after its
// message. The logger's own pieces (filter, line format, layers) need these
// and nothing of the calls that write events (logging/log.hpp).

#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

namespace velmora::log {

enum class Level { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// A named value written after the message as ` name=value`; text values
// appear quoted and escaped, numbers and booleans as they are.
struct Field {
    std::string name;
    std::string value;
    bool quoted = false;
};

inline Field field(std::string_view name, std::string_view text) {
    return Field{std::string(name), std::string(text), true};
}
inline Field field(std::string_view name, const char* text) { return field(name, std::string_view(text)); }
inline Field field(std::string_view name, const std::string& text) { return field(name, std::string_view(text)); }
inline Field field(std::string_view name, bool b) { return Field{std::string(name), b ? "true" : "false", false}; }
template <class N, std::enable_if_t<std::is_arithmetic_v<N>, int> = 0>
Field field(std::string_view name, N number) {
    return Field{std::string(name), fmt::format("{}", number), false};
}

}  // namespace velmora::log
