/*
 * Turns what the JSON library throws into error values and wording. Building a tree and merely
 * checking pieces both catch the exception and word it through the same helper, so a refusal reads
 * alike whichever path met it. Text marked as coming from outside passes through
 * quoted_outside_text before it enters a message.
 */
#include "json/json_read.hpp"

#include <fmt/format.h>

#include "secrets/secret_redaction.hpp"

namespace velmora {

std::string json_parse_error_text(const nlohmann::json::parse_error& e, JsonSource source) {
    // nlohmann's text is "[json.exception.parse_error.101] parse error at
    // line 1, column 2: ..."; keep the part after the bracket. It quotes
    // what it last read.
    std::string what = e.what();
    auto pos = what.find("] ");
    // Cuts at the first "] " only, so brackets inside the quoted excerpt survive; a text without
    // one is kept whole.
    if (pos != std::string::npos) what = what.substr(pos + 2);
    return source == JsonSource::Outside ? quoted_outside_text(what) : what;
}

namespace {

// The words of what the library's reader threw.
std::string refusal_text(JsonSource source) {
    try {
        // Rethrows the exception being handled to sort it by type, so this may be called only from
        // inside a catch block; elsewhere the bare throw ends the program.
        throw;
    } catch (const nlohmann::json::parse_error& e) {
        return json_parse_error_text(e, source);
    } catch (const std::exception& e) {
        // A number out of range quotes the whole number.
        const std::string what = e.what();
        return source == JsonSource::Outside ? quoted_outside_text(what) : what;
    }
}

}  // namespace

Result<Json> parse_json(std::string_view text, JsonSource source) {
    try {
        return parse_capped_json(text);
    } catch (const std::exception&) {
        return Error::msg(refusal_text(source));
    }
}

std::optional<std::string> json_refusal(const JsonPieces& pieces, JsonSource source) {
    try {
        check_capped_json(pieces);
        return std::nullopt;
    } catch (const std::exception&) {
        return refusal_text(source);
    }
}

std::string describe_json_value(const Json& v, JsonSource source) {
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>() ? "true" : "false");
        case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
        case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
        case Json::value_t::number_float: return fmt::format("floating point `{}`", format_json_float(v.get<double>()));
        case Json::value_t::string:
            // json_compact supplies the quotes and escapes, so the value yes reads `string "yes"`.
            return fmt::format("string {}", source == JsonSource::Outside ? quoted_outside_text(json_compact(v))
                                                                          : json_compact(v));
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        // Reached by the library's remaining kinds, binary and discarded.
        default: return "value";
    }
}

}  // namespace velmora
