#include "import_wandb/run_manifest.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "common/json_read.hpp"
#include "common/text.hpp"

namespace velmora {
namespace {

// Nesting at which reading gives up, the top-level value being the first.
constexpr int kMaxDepth = 128;

struct ReadFailure {
    std::string message;
    size_t consumed;  // bytes read up to and including the offending one
};

// A JSON reader over the manifest text that knows where it stands, so every
// message can say where reading stopped. Values whose content the import
// keeps (config, summary, ...) are built as Json with their number kinds.
class Cursor {
public:
    explicit Cursor(std::string_view text) : t_(text) {}

    size_t pos() const { return i_; }
    bool at_end() { skip_ws(); return i_ >= t_.size(); }

    [[noreturn]] void fail(std::string message) const { throw ReadFailure{std::move(message), i_}; }
    [[noreturn]] void fail_at(std::string message, size_t consumed) const {
        throw ReadFailure{std::move(message), consumed};
    }

    void skip_ws() {
        while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r')) ++i_;
    }
    // The next significant byte, or 0 at the end.
    char peek() {
        skip_ws();
        return i_ < t_.size() ? t_[i_] : '\0';
    }
    bool eof() { skip_ws(); return i_ >= t_.size(); }
    void bump() { ++i_; }

    void enter() {
        if (++depth_ >= kMaxDepth) { ++i_; fail("recursion limit exceeded"); }
    }
    void leave() { --depth_; }

    // After an element of an object or array: true when another follows.
    bool next_member(char close, const char* what) {
        char c = peek();
        if (eof()) fail(fmt::format("EOF while parsing {}", what));
        if (c == ',') {
            bump();
            char d = peek();
            if (d == close) { bump(); fail("trailing comma"); }
            return true;
        }
        if (c == close) { bump(); return false; }
        bump();
        fail(close == '}' ? "expected `,` or `}`" : "expected `,` or `]`");
    }

    // Object key: at the opening quote (the caller checked the first member).
    std::string key() {
        char c = peek();
        if (eof()) fail("EOF while parsing an object");
        if (c != '"') { bump(); fail("key must be a string"); }
        std::string k = string();
        char colon = peek();
        if (eof()) fail("EOF while parsing an object");
        if (colon != ':') { bump(); fail("expected `:`"); }
        bump();
        return k;
    }

    std::string string() {
        bump();  // opening quote
        std::string out;
        for (;;) {
            if (i_ >= t_.size()) fail("EOF while parsing a string");
            unsigned char c = static_cast<unsigned char>(t_[i_++]);
            if (c == '"') return out;
            if (c < 0x20) fail("control character (\\u0000-\\u001F) found while parsing a string");
            if (c != '\\') { out.push_back(char(c)); continue; }
            if (i_ >= t_.size()) fail("EOF while parsing a string");
            char e = t_[i_++];
            switch (e) {
                case '"': out.push_back('"'); break;
                case '\\': out.push_back('\\'); break;
                case '/': out.push_back('/'); break;
                case 'b': out.push_back('\b'); break;
                case 'f': out.push_back('\f'); break;
                case 'n': out.push_back('\n'); break;
                case 'r': out.push_back('\r'); break;
                case 't': out.push_back('\t'); break;
                case 'u': {
                    char32_t cp = hex4();
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        if (i_ + 1 < t_.size() && t_[i_] == '\\' && t_[i_ + 1] == 'u') {
                            i_ += 2;
                            char32_t lo = hex4();
                            if (lo < 0xDC00 || lo > 0xDFFF) fail("lone leading surrogate in hex escape");
                            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                        } else {
                            fail("lone leading surrogate in hex escape");
                        }
                    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                        fail("lone leading surrogate in hex escape");
                    }
                    append_utf8(out, cp);
                    break;
                }
                default: fail("invalid escape");
            }
        }
    }

    // Any JSON value.
    Json value() {
        char c = peek();
        if (eof()) fail("EOF while parsing a value");
        switch (c) {
            case '{': {
                enter();
                bump();
                Json obj = Json::object();
                if (peek() == '}' && !eof()) { bump(); leave(); return obj; }
                do {
                    std::string k = key();
                    Json v = value();
                    obj[k] = std::move(v);
                } while (next_member('}', "an object"));
                leave();
                return obj;
            }
            case '[': {
                enter();
                bump();
                Json arr = Json::array();
                if (peek() == ']' && !eof()) { bump(); leave(); return arr; }
                do {
                    if (eof()) fail("EOF while parsing a list");
                    arr.push_back(value());
                } while (next_member(']', "a list"));
                leave();
                return arr;
            }
            case '"': return string();
            case 't': ident("true"); return true;
            case 'f': ident("false"); return false;
            case 'n': ident("null"); return nullptr;
            default:
                if (c == '-' || (c >= '0' && c <= '9')) return number();
                bump();
                fail("expected value");
        }
    }

private:
    void ident(std::string_view word) {
        for (char w : word) {
            if (i_ >= t_.size()) fail("EOF while parsing a value");
            if (t_[i_++] != w) fail("expected ident");
        }
    }

    char32_t hex4() {
        char32_t v = 0;
        for (int k = 0; k < 4; ++k) {
            if (i_ >= t_.size()) fail("EOF while parsing a string");
            char h = t_[i_++];
            int d = (h >= '0' && h <= '9') ? h - '0'
                    : (h >= 'a' && h <= 'f') ? h - 'a' + 10
                    : (h >= 'A' && h <= 'F') ? h - 'A' + 10
                                             : -1;
            if (d < 0) fail("invalid escape");
            v = (v << 4) | char32_t(d);
        }
        return v;
    }

    Json number() {
        size_t start = i_;
        bool neg = false;
        if (t_[i_] == '-') { neg = true; ++i_; }
        auto digit = [&] { return i_ < t_.size() && t_[i_] >= '0' && t_[i_] <= '9'; };
        if (!digit()) { if (i_ < t_.size()) ++i_; fail("invalid number"); }
        if (t_[i_] == '0') {
            ++i_;
            if (digit()) { ++i_; fail("invalid number"); }
        } else {
            while (digit()) ++i_;
        }
        bool integral = true;
        if (i_ < t_.size() && t_[i_] == '.') {
            integral = false;
            ++i_;
            if (!digit()) { if (i_ < t_.size()) ++i_; fail("invalid number"); }
            while (digit()) ++i_;
        }
        if (i_ < t_.size() && (t_[i_] == 'e' || t_[i_] == 'E')) {
            integral = false;
            ++i_;
            if (i_ < t_.size() && (t_[i_] == '+' || t_[i_] == '-')) ++i_;
            if (!digit()) { if (i_ < t_.size()) ++i_; fail("invalid number"); }
            while (digit()) ++i_;
        }
        std::string_view text = t_.substr(start, i_ - start);
        if (integral) {
            if (!neg) {
                std::uint64_t u = 0;
                auto r = std::from_chars(text.data(), text.data() + text.size(), u);
                if (r.ec == std::errc()) return u;
            } else {
                std::int64_t s = 0;
                auto r = std::from_chars(text.data(), text.data() + text.size(), s);
                if (r.ec == std::errc()) return s;
            }
        }
        std::string copy(text);
        double d = std::strtod(copy.c_str(), nullptr);
        if (!std::isfinite(d)) fail("number out of range");
        return d;
    }

    std::string_view t_;
    size_t i_ = 0;
    int depth_ = 0;
};

std::string describe(const Json& v) { return describe_json_value(v, JsonSource::Own); }

// Typed readers: each reads one value and fails at its start when the kind
// is wrong.
struct Typed {
    Cursor& c;

    std::string str() {
        size_t at = c.pos();
        if (c.peek() == '"' && !c.eof()) return c.string();
        at = c.pos();
        Json v = c.value();
        c.fail_at(fmt::format("invalid type: {}, expected a string", describe(v)), at + 1);
    }
    std::optional<std::string> opt_str() {
        if (c.peek() == 'n' && !c.eof()) { c.value(); return std::nullopt; }
        return str();
    }
    std::uint32_t u32() {
        size_t at = (c.peek(), c.pos());
        Json v = c.value();
        if (v.is_number_unsigned() && v.get<std::uint64_t>() <= 0xFFFFFFFFull)
            return std::uint32_t(v.get<std::uint64_t>());
        if (v.is_number_unsigned() || v.is_number_integer())
            c.fail_at(fmt::format("invalid value: {}, expected u32", describe(v)), at + 1);
        c.fail_at(fmt::format("invalid type: {}, expected u32", describe(v)), at + 1);
    }
    std::optional<double> opt_f64() {
        size_t at = (c.peek(), c.pos());
        Json v = c.value();
        if (v.is_null()) return std::nullopt;
        if (v.is_number()) return v.get<double>();
        c.fail_at(fmt::format("invalid type: {}, expected f64", describe(v)), at + 1);
    }
    bool boolean() {
        size_t at = (c.peek(), c.pos());
        Json v = c.value();
        if (v.is_boolean()) return v.get<bool>();
        c.fail_at(fmt::format("invalid type: {}, expected a boolean", describe(v)), at + 1);
    }
    // An array, its elements read by `each`.
    template <class F>
    void seq(F&& each) {
        char ch = c.peek();
        if (c.eof()) c.fail("EOF while parsing a value");
        if (ch != '[') {
            size_t at = c.pos();
            Json v = c.value();
            c.fail_at(fmt::format("invalid type: {}, expected a sequence", describe(v)), at + 1);
        }
        c.enter();
        c.bump();
        if (c.peek() == ']' && !c.eof()) { c.bump(); c.leave(); return; }
        do {
            if (c.eof()) c.fail("EOF while parsing a list");
            each();
        } while (c.next_member(']', "a list"));
        c.leave();
    }
    std::vector<std::string> strings() {
        std::vector<std::string> out;
        seq([&] { out.push_back(str()); });
        return out;
    }
    std::vector<Json> values() {
        std::vector<Json> out;
        seq([&] { out.push_back(c.value()); });
        return out;
    }
};

// Reads a record given as an object (members by name) or as an array
// (members by position). `read_member(index)` reads the value of member
// `index` into the record.
template <size_t N, class F>
void read_record(Cursor& c, const std::array<std::string_view, N>& names, const std::array<bool, N>& required,
                 std::string_view struct_name, F&& read_member) {
    char ch = c.peek();
    if (c.eof()) c.fail("EOF while parsing a value");
    if (ch == '{') {
        c.enter();
        c.bump();
        std::array<bool, N> seen{};
        if (!(c.peek() == '}' && !c.eof())) {
            do {
                std::string k = c.key();
                size_t idx = N;
                for (size_t m = 0; m < N; ++m)
                    if (names[m] == k) { idx = m; break; }
                if (idx == N) {
                    c.value();
                    continue;
                }
                if (seen[idx]) c.fail(fmt::format("duplicate field `{}`", k));
                seen[idx] = true;
                read_member(idx);
            } while (c.next_member('}', "an object"));
        } else {
            c.bump();
        }
        c.leave();
        for (size_t m = 0; m < N; ++m)
            if (required[m] && !seen[m]) c.fail(fmt::format("missing field `{}`", names[m]));
        return;
    }
    if (ch == '[') {
        c.enter();
        c.bump();
        size_t count = 0;
        bool closed = c.peek() == ']' && !c.eof();
        if (closed) c.bump();
        while (!closed) {
            if (c.eof()) c.fail("EOF while parsing a list");
            if (count == N) c.fail("trailing characters");
            read_member(count++);
            closed = !c.next_member(']', "a list");
        }
        c.leave();
        if (count < N)
            c.fail(fmt::format("invalid length {}, expected struct {} with {} elements", count, struct_name, N));
        return;
    }
    size_t at = c.pos();
    Json v = c.value();
    c.fail_at(fmt::format("invalid type: {}, expected struct {}", describe(v), struct_name), at + 1);
}

ManifestFiles read_files(Cursor& c) {
    ManifestFiles f;
    Typed t{c};
    static constexpr std::array<std::string_view, 2> names{"history", "media"};
    static constexpr std::array<bool, 2> required{true, true};
    read_record(c, names, required, "ManifestFiles", [&](size_t m) {
        if (m == 0) f.history = t.strings();
        else f.media = t.strings();
    });
    return f;
}

constexpr std::array<std::string_view, 20> kManifestNames{
    "format_version", "source", "entity", "wandb_node_id", "wandb_run_id", "name", "project",
    "state", "created_at", "runtime_seconds", "group", "job_type", "notes", "config",
    "summary", "tags", "system", "metric_definitions", "files", "complete"};
constexpr std::array<bool, 20> kManifestRequired{
    true, true, false, false, true, true, true, true, true, false,
    false, false, false, true, true, true, true, true, true, true};

std::string with_position(std::string_view text, const ReadFailure& f) {
    size_t consumed = std::min(f.consumed, text.size());
    size_t line = 1, line_start = 0;
    for (size_t k = 0; k < consumed; ++k)
        if (text[k] == '\n' && k + 1 < consumed) { ++line; line_start = k + 1; }
    size_t column = consumed - line_start;
    return fmt::format("{} at line {} column {}", f.message, line, column);
}

}  // namespace

Result<RunManifest> read_run_manifest(std::string_view text) {
    Cursor c(text);
    RunManifest m;
    try {
        Typed t{c};
        read_record(c, kManifestNames, kManifestRequired, "RunManifest", [&](size_t idx) {
            switch (idx) {
                case 0: m.format_version = t.u32(); break;
                case 1: m.source = t.str(); break;
                case 2: m.entity = t.opt_str(); break;
                case 3: m.wandb_node_id = t.opt_str(); break;
                case 4: m.wandb_run_id = t.str(); break;
                case 5: m.name = t.str(); break;
                case 6: m.project = t.str(); break;
                case 7: m.state = t.str(); break;
                case 8: m.created_at = t.str(); break;
                case 9: m.runtime_seconds = t.opt_f64(); break;
                case 10: m.group = t.opt_str(); break;
                case 11: m.job_type = t.opt_str(); break;
                case 12: m.notes = t.opt_str(); break;
                case 13: m.config = c.value(); break;
                case 14: m.summary = c.value(); break;
                case 15: m.tags = t.strings(); break;
                case 16: m.system = c.value(); break;
                case 17: m.metric_definitions = t.values(); break;
                case 18: m.files = read_files(c); break;
                case 19: m.complete = t.boolean(); break;
            }
        });
        if (!c.at_end()) {
            c.bump();
            c.fail("trailing characters");
        }
    } catch (const ReadFailure& f) {
        return Error::msg(with_position(text, f));
    }
    return m;
}

}  // namespace velmora
