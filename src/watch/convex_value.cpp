/*
 * Converts between plain JSON and the wire form of Convex values. A 64-bit integer travels as an
 * object with the single member $integer, whose text is eight bytes in base64, lowest byte first;
 * one function reads that form and another writes it. Query arguments go through json_to_convex
 * instead, which turns each number into a double and refuses names that begin with '$', so an
 * argument cannot pass for such a wrapper.
 */
#include "watch/convex_value.hpp"

#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "basics/base64.hpp"

namespace velmora {

std::optional<std::int64_t> convex_integer(JsonNode value) {
    // One member, named "$integer", after repeated names are taken as one.
    if (!value.is_object()) return std::nullopt;
    JsonNode payload = value.find("$integer");
    if (!payload || !payload.is_string()) return std::nullopt;
    std::size_t members = 0;
    for (const auto member : value.members()) {
        (void)member;
        // Stops at the second member, so a large object is not walked to its end.
        if (++members > 1) return std::nullopt;
    }
    auto bytes = base64_decode_strict(payload.str());
    if (!bytes || bytes->size() != 8) return std::nullopt;
    std::uint64_t u = 0;
    // Starts from the last byte, the highest one: 2C 01 and six zero bytes give 0x012C, which is
    // 300. The cast keeps a byte above 0x7F from being sign-extended.
    for (int k = 7; k >= 0; --k) u = (u << 8) | std::uint8_t((*bytes)[k]);
    std::int64_t v;
    std::memcpy(&v, &u, sizeof v);
    return v;
}

Json convex_integer_json(std::int64_t v) {
    std::uint64_t u;
    std::memcpy(&u, &v, sizeof u);
    std::string bytes(8, '\0');
    // The mirror of the loop in convex_integer: 300 gives 2C 01 and six zero bytes, and -1 gives
    // eight FF bytes.
    for (int k = 0; k < 8; ++k) bytes[k] = char((u >> (8 * k)) & 0xFF);
    Json out = Json::object();
    out["$integer"] = base64_encode(bytes, Base64Alphabet::Standard, Base64Padding::Padded);
    return out;
}

Result<Json> json_to_convex(const Json& value) {
    switch (value.type()) {
        case Json::value_t::number_integer:
            // Exact up to 2^53; beyond it the nearest double is sent, so 9007199254740993 becomes
            // 9007199254740992.
            return Json(static_cast<double>(value.get<std::int64_t>()));
        case Json::value_t::number_unsigned:
            return Json(static_cast<double>(value.get<std::uint64_t>()));
        case Json::value_t::number_float: {
            double d = value.get<double>();
            if (!std::isfinite(d)) return Error::msg("non-finite numbers are not supported in arguments");
            return Json(d);
        }
        case Json::value_t::array: {
            Json out = Json::array();
            for (const auto& v : value) {
                auto c = json_to_convex(v);
                if (!c) return std::move(c).take_error();
                out.push_back(std::move(*c));
            }
            return out;
        }
        case Json::value_t::object: {
            Json out = Json::object();
            for (const auto& [k, v] : value.items()) {
                if (!k.empty() && k[0] == '$') return Error::msg(fmt::format("field name \"{}\" starts with a '$'", k));
                auto c = json_to_convex(v);
                if (!c) return std::move(c).take_error();
                out[k] = std::move(*c);
            }
            return out;
        }
        default:
            // Strings, booleans and null pass unchanged.
            return value;
    }
}

}  // namespace velmora
