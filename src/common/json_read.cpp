/*
 * Turns JSON text into values or into error messages. Parsing runs through parse_capped_json, and
 * what it throws is caught here and becomes the text of an Error. JsonObjectReader::parse keeps
 * the parsed object together with the list of its top-level keys; the typed getters then look a
 * member up through find, which consults both, and check its type before converting. Text taken
 * from the input passes through quoted_outside_text unless the source is Own.
 */
#include "common/json_read.hpp"

#include <fmt/format.h>

#include "common/secret_redaction.hpp"

namespace velmora {

std::string json_parse_error_text(const nlohmann::json::parse_error& e, JsonSource source) {
    // nlohmann's text is "[json.exception.parse_error.101] parse error at
    // line 1, column 2: ..."; keep the part after the bracket. It quotes
    // what it last read.
    std::string what = e.what();
    // The prefix comes first, so the first match is its closing bracket; a later `] ` belongs to
    // the quoted input and stays. Without a match the text is kept whole.
    auto pos = what.find("] ");
    if (pos != std::string::npos) what = what.substr(pos + 2);
    return source == JsonSource::Outside ? quoted_outside_text(what) : what;
}

namespace {

// The words of what the library's reader threw.
std::string refusal_text(JsonSource source) {
    // Rethrows the exception being handled to sort it by type, so this may only be called from
    // inside a catch block; with none active, `throw;` ends the process. JsonNestedTooDeep, a
    // runtime_error, lands in the second handler.
    try {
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

// A string is shown as compact JSON, with its quotes and escapes, so a line break in it cannot
// split the message. Binary and discarded values fall to the default.
std::string describe_json_value(const Json& v, JsonSource source) {
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>() ? "true" : "false");
        case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
        case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
        case Json::value_t::number_float: return fmt::format("floating point `{}`", format_json_float(v.get<double>()));
        case Json::value_t::string:
            return fmt::format("string {}", source == JsonSource::Outside ? quoted_outside_text(json_compact(v))
                                                                          : json_compact(v));
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        default: return "value";
    }
}

Result<JsonObjectReader> JsonObjectReader::parse(std::string_view text) {
    JsonObjectReader r;
    std::vector<std::string> keys;
    try {
        // The builder reports the number of open containers as depth, so the root object's own
        // keys come at 1 and those of nested objects at 2 or more. They are collected here because
        // closing the object merges duplicates: `{"ok":true,"ok":false}` leaves one member in
        // value_ but two entries in keys.
        r.value_ = parse_capped_json(text, [&keys](int depth, Json::parse_event_t event, const Json& parsed) {
            if (depth == 1 && event == Json::parse_event_t::key) keys.push_back(parsed.get<std::string>());
        });
    } catch (const nlohmann::json::parse_error& e) {
        return Error::msg(json_parse_error_text(e));
    } catch (const std::exception& e) {
        // A number out of range quotes the whole number.
        return Error::msg(quoted_outside_text(e.what()));
    }
    // find looks members up by name, so a reader is handed out only when its root is an object.
    // The text `5` gives "invalid type: integer `5`, expected a map".
    if (!r.value_.is_object())
        return Error::msg(fmt::format("invalid type: {}, expected a map", describe_json_value(r.value_)));
    r.keys_ = std::move(keys);
    return r;
}

// Absence is not an error here: it gives a null pointer, and each getter decides what that means.
// A duplicate fails only when its name is asked for. The pointer leads into value_, so it must not
// outlive the reader.
Result<const Json*> JsonObjectReader::find(std::string_view name) const {
    int count = 0;
    for (const auto& k : keys_) count += (k == name) ? 1 : 0;
    if (count > 1) return Error::msg(fmt::format("duplicate field `{}`", name));
    auto it = value_.find(std::string(name));
    if (it == value_.end()) return static_cast<const Json*>(nullptr);
    return &*it;
}

Result<bool> JsonObjectReader::get_bool(std::string_view name) const {
    auto r = get_optional_bool(name);
    if (!r) return std::move(r).take_error();
    if (!*r) {
        // get_optional_bool gives nullopt for both an absent and a null member; a second lookup
        // tells them apart for the message.
        auto f = find(name);
        if (f && *f != nullptr) return Error::msg("invalid type: null, expected a boolean");
        return Error::msg(fmt::format("missing field `{}`", name));
    }
    return **r;
}

Result<std::optional<bool>> JsonObjectReader::get_optional_bool(std::string_view name) const {
    auto f = find(name);
    if (!f) return std::move(f).take_error();
    const Json* v = *f;
    if (v == nullptr || v->is_null()) return std::optional<bool>();
    if (!v->is_boolean())
        return Error::msg(fmt::format("invalid type: {}, expected a boolean", describe_json_value(*v)));
    return std::optional<bool>(v->get<bool>());
}

Result<std::uint64_t> JsonObjectReader::get_u64(std::string_view name) const {
    auto f = find(name);
    if (!f) return std::move(f).take_error();
    const Json* v = *f;
    if (v == nullptr) return Error::msg(fmt::format("missing field `{}`", name));
    // nlohmann stores a non-negative integer as unsigned and a negative one as signed, so -1 gets
    // "invalid value" below. An integer too large for 64 bits is parsed as floating point and gets
    // "invalid type", as 1.5 does.
    if (v->is_number_unsigned()) return v->get<std::uint64_t>();
    if (v->is_number_integer())
        return Error::msg(fmt::format("invalid value: {}, expected u64", describe_json_value(*v)));
    return Error::msg(fmt::format("invalid type: {}, expected u64", describe_json_value(*v)));
}

Result<std::uint32_t> JsonObjectReader::get_u32(std::string_view name) const {
    auto f = find(name);
    if (!f) return std::move(f).take_error();
    const Json* v = *f;
    if (v == nullptr) return Error::msg(fmt::format("missing field `{}`", name));
    // 4294967295 is the largest value taken. 4294967296 fails this test but is still an integer,
    // since is_number_integer holds for signed and unsigned alike, so it is refused as an invalid
    // value, not an invalid type.
    if (v->is_number_unsigned() && v->get<std::uint64_t>() <= 0xFFFFFFFFull)
        return static_cast<std::uint32_t>(v->get<std::uint64_t>());
    if (v->is_number_integer())
        return Error::msg(fmt::format("invalid value: {}, expected u32", describe_json_value(*v)));
    return Error::msg(fmt::format("invalid type: {}, expected u32", describe_json_value(*v)));
}

Result<std::string> JsonObjectReader::get_string(std::string_view name) const {
    auto f = find(name);
    if (!f) return std::move(f).take_error();
    const Json* v = *f;
    if (v == nullptr) return Error::msg(fmt::format("missing field `{}`", name));
    if (!v->is_string())
        return Error::msg(fmt::format("invalid type: {}, expected a string", describe_json_value(*v)));
    return v->get<std::string>();
}

Result<std::optional<std::string>> JsonObjectReader::get_optional_string(std::string_view name) const {
    auto f = find(name);
    if (!f) return std::move(f).take_error();
    const Json* v = *f;
    if (v == nullptr || v->is_null()) return std::optional<std::string>();
    if (!v->is_string())
        return Error::msg(fmt::format("invalid type: {}, expected a string", describe_json_value(*v)));
    return std::optional<std::string>(v->get<std::string>());
}

}  // namespace velmora
