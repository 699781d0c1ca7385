#include "watch/convex_value.hpp"

#include <array>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

namespace velmora {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int sextet(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t n = (std::uint8_t(bytes[i]) << 16) | (std::uint8_t(bytes[i + 1]) << 8) | std::uint8_t(bytes[i + 2]);
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += kAlphabet[(n >> 6) & 63];
        out += kAlphabet[n & 63];
    }
    std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        std::uint32_t n = std::uint8_t(bytes[i]) << 16;
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        std::uint32_t n = (std::uint8_t(bytes[i]) << 16) | (std::uint8_t(bytes[i + 1]) << 8);
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += kAlphabet[(n >> 6) & 63];
        out += '=';
    }
    return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        int pad = 0;
        std::array<int, 4> s{};
        for (int k = 0; k < 4; ++k) {
            char c = text[i + k];
            if (c == '=' && last && k >= 2) {
                s[k] = 0;
                ++pad;
                continue;
            }
            if (pad > 0) return std::nullopt;  // data after padding
            s[k] = sextet(c);
            if (s[k] < 0) return std::nullopt;
        }
        std::uint32_t n = (s[0] << 18) | (s[1] << 12) | (s[2] << 6) | s[3];
        out += char((n >> 16) & 0xFF);
        if (pad < 2) out += char((n >> 8) & 0xFF);
        if (pad < 1) out += char(n & 0xFF);
    }
    return out;
}

std::optional<std::int64_t> convex_integer(JsonNode value) {
    // One member, named "$integer", after repeated names are taken as one.
    if (!value.is_object()) return std::nullopt;
    JsonNode payload = value.find("$integer");
    if (!payload || !payload.is_string()) return std::nullopt;
    std::size_t members = 0;
    for (const auto member : value.members()) {
        (void)member;
        if (++members > 1) return std::nullopt;
    }
    auto bytes = base64_decode(payload.str());
    if (!bytes || bytes->size() != 8) return std::nullopt;
    std::uint64_t u = 0;
    for (int k = 7; k >= 0; --k) u = (u << 8) | std::uint8_t((*bytes)[k]);
    std::int64_t v;
    std::memcpy(&v, &u, sizeof v);
    return v;
}

Json convex_integer_json(std::int64_t v) {
    std::uint64_t u;
    std::memcpy(&u, &v, sizeof u);
    std::string bytes(8, '\0');
    for (int k = 0; k < 8; ++k) bytes[k] = char((u >> (8 * k)) & 0xFF);
    Json out = Json::object();
    out["$integer"] = base64_encode(bytes);
    return out;
}

Result<Json> json_to_convex(const Json& value) {
    switch (value.type()) {
        case Json::value_t::number_integer:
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
            return value;
    }
}

}  // namespace velmora
