#include "import_wandb/run_manifest.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "json/json_pull.hpp"
#include "json/json_read.hpp"

namespace velmora {
namespace {

// Nesting at which reading gives up, the top-level value being the first.
constexpr std::size_t kMaxDepth = 128;

struct ReadFailure {
    std::string message;
    std::size_t consumed;  // bytes read up to and including the offending one
};

using Event = JsonPull::Event;

bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool digit_at(std::string_view t, std::size_t i) { return i < t.size() && t[i] >= '0' && t[i] <= '9'; }

// The decoded text of a string token (its quotes included).
std::string decoded_string(std::string_view token) {
    JsonPull pull(token, 1, std::numeric_limits<std::size_t>::max());
    pull.keep_next_string(std::numeric_limits<std::size_t>::max());
    pull.next();
    return pull.text();
}

// A number's text as the library's tree holds it: an unsigned or signed
// 64-bit integer where it fits, a double otherwise.
Json number_of(std::string_view text) {
    if (text.find_first_of(".eE") == std::string_view::npos) {
        if (text[0] != '-') {
            std::uint64_t u = 0;
            auto r = std::from_chars(text.data(), text.data() + text.size(), u);
            if (r.ec == std::errc() && r.ptr == text.data() + text.size()) return u;
        } else {
            std::int64_t s = 0;
            auto r = std::from_chars(text.data(), text.data() + text.size(), s);
            if (r.ec == std::errc() && r.ptr == text.data() + text.size()) return s;
        }
    }
    return std::strtod(std::string(text).c_str(), nullptr);
}

// The manifest's text read token by token with the pull reader, which
// checks every token; the punctuation between tokens is looked at here
// first, so that every fault is told in the reader's words at the place
// where reading stopped, in the order the text gives them. Nothing of a
// value the record does not keep is held.
class ManifestText {
public:
    explicit ManifestText(std::string_view text)
        : t_(text), pull_(text, kMaxDepth - 1, std::numeric_limits<std::size_t>::max()) {}

    [[noreturn]] void fail(std::string message, std::size_t consumed) const {
        throw ReadFailure{std::move(message), consumed};
    }

    // Where the next token starts, white space passed over.
    std::size_t here() const {
        std::size_t i = done_;
        while (i < t_.size() && json_space(t_[i])) ++i;
        return i;
    }
    bool at_end() const { return here() >= t_.size(); }
    char next_char() const {
        const std::size_t i = here();
        return i < t_.size() ? t_[i] : '\0';
    }
    std::string_view token() const { return t_.substr(pull_.start(), pull_.end() - pull_.start()); }

    // The value that starts here: its first event (an opening bracket for
    // an array or object).
    Event value() {
        const std::size_t s = here();
        if (s >= t_.size()) fail("EOF while parsing a value", t_.size());
        const char c = t_[s];
        if (c != '{' && c != '[' && c != '"' && c != 't' && c != 'f' && c != 'n' && c != '-' && !digit_at(t_, s))
            fail("expected value", s + 1);
        const Event e = pull_.next();
        if (e == Event::TooDeep) fail("recursion limit exceeded", s + 1);
        if (e == Event::Invalid || e == Event::TooLong) lexing_fault(s);
        done_ = pull_.end();
        if (e == Event::Number) check_number();
        return e;
    }

    // After an opening bracket: whether a member or element follows (the
    // closing bracket is taken otherwise).
    bool first_member(char close) {
        if (next_char() != close || at_end()) return true;
        take_close();
        return false;
    }

    // After a member or element: whether another follows (the comma is
    // taken), or the closing bracket (taken).
    bool next_member(char close) {
        const std::size_t s = here();
        if (s >= t_.size()) fail(close == '}' ? "EOF while parsing an object" : "EOF while parsing a list", s);
        if (t_[s] == ',') {
            done_ = s + 1;
            const std::size_t d = here();
            if (d < t_.size() && t_[d] == close) fail("trailing comma", d + 1);
            return true;
        }
        if (t_[s] == close) {
            take_close();
            return false;
        }
        fail(close == '}' ? "expected `,` or `}`" : "expected `,` or `]`", s + 1);
    }

    // A member's name and its colon; the name's token.
    std::string_view key() {
        const std::size_t s = here();
        if (s >= t_.size()) fail("EOF while parsing an object", t_.size());
        if (t_[s] != '"') fail("key must be a string", s + 1);
        const Event e = pull_.next();
        if (e != Event::Key) string_fault(s);
        done_ = pull_.end();
        const std::string_view name = token();
        const std::size_t colon = here();
        if (colon >= t_.size()) fail("EOF while parsing an object", t_.size());
        if (t_[colon] != ':') fail("expected `:`", colon + 1);
        done_ = colon + 1;
        return name;
    }

    // Before an element of an array.
    void element() {
        if (at_end()) fail("EOF while parsing a list", t_.size());
    }

    // The rest of an array or object whose opening bracket was read.
    void skip_rest(Event opened) {
        std::vector<char> open{opened == Event::BeginObject ? '}' : ']'};
        bool first = true;
        while (!open.empty()) {
            const char close = open.back();
            if (!(first ? first_member(close) : next_member(close))) {
                open.pop_back();
                first = false;
                continue;
            }
            if (close == '}')
                key();
            else
                element();
            const Event e = value();
            first = e == Event::BeginObject || e == Event::BeginArray;
            if (first) open.push_back(e == Event::BeginObject ? '}' : ']');
        }
    }

    void skip_value() {
        const Event e = value();
        if (e == Event::BeginObject || e == Event::BeginArray) skip_rest(e);
    }

    // A value whose first event was read, whole, as the messages name it.
    std::string describe(Event e) {
        switch (e) {
            case Event::BeginObject: skip_rest(e); return "map";
            case Event::BeginArray: skip_rest(e); return "sequence";
            default: return describe_json_value(scalar(e), JsonSource::Own);
        }
    }

    // The scalar of the event just read.
    Json scalar(Event e) const {
        switch (e) {
            case Event::String: return decoded_string(token());
            case Event::Number: return number_of(token());
            case Event::True: return true;
            case Event::False: return false;
            default: return nullptr;
        }
    }

    std::size_t done() const { return done_; }

private:
    void take_close() {
        pull_.next();
        done_ = pull_.end();
    }

    // A number too large for a double, or a zero followed by a digit (the
    // pull reader ends the number before the digit).
    void check_number() {
        const std::string_view text = token();
        if ((text == "0" || text == "-0") && digit_at(t_, done_)) fail("invalid number", done_ + 1);
        const Json n = number_of(text);
        if (n.is_number_float() && !std::isfinite(n.get<double>())) fail("number out of range", done_);
    }

    // The token at `s` that the pull reader refused, read again to word
    // why and say where.
    [[noreturn]] void lexing_fault(std::size_t s) {
        const char c = t_[s];
        if (c == '"') string_fault(s);
        if (c == 't' || c == 'f' || c == 'n') {
            const std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
            std::size_t i = s;
            for (char w : word) {
                if (i >= t_.size()) fail("EOF while parsing a value", t_.size());
                if (t_[i++] != w) fail("expected ident", i);
            }
        }
        number_fault(s);
    }

    [[noreturn]] void number_fault(std::size_t s) {
        std::size_t i = s;
        auto bad = [&] {
            if (i < t_.size()) ++i;
            fail("invalid number", i);
        };
        if (i < t_.size() && t_[i] == '-') ++i;
        if (!digit_at(t_, i)) bad();
        if (t_[i] == '0') {
            ++i;
        } else {
            while (digit_at(t_, i)) ++i;
        }
        if (i < t_.size() && t_[i] == '.') {
            ++i;
            if (!digit_at(t_, i)) bad();
            while (digit_at(t_, i)) ++i;
        }
        if (i < t_.size() && (t_[i] == 'e' || t_[i] == 'E')) {
            ++i;
            if (i < t_.size() && (t_[i] == '+' || t_[i] == '-')) ++i;
            if (!digit_at(t_, i)) bad();
        }
        fail("invalid number", pull_.end());
    }

    [[noreturn]] void string_fault(std::size_t s) {
        std::size_t i = s + 1;
        auto eof = [&] { fail("EOF while parsing a string", t_.size()); };
        auto hex4 = [&] {
            unsigned v = 0;
            for (int k = 0; k < 4; ++k) {
                if (i >= t_.size()) eof();
                const char h = t_[i++];
                const int d = (h >= '0' && h <= '9')   ? h - '0'
                              : (h >= 'a' && h <= 'f') ? h - 'a' + 10
                              : (h >= 'A' && h <= 'F') ? h - 'A' + 10
                                                       : -1;
                if (d < 0) fail("invalid escape", i);
                v = (v << 4) | unsigned(d);
            }
            return v;
        };
        for (;;) {
            if (i >= t_.size()) eof();
            const auto c = static_cast<unsigned char>(t_[i++]);
            if (c == '"') break;
            if (c < 0x20) fail("control character (\\u0000-\\u001F) found while parsing a string", i);
            if (c != '\\') continue;
            if (i >= t_.size()) eof();
            switch (t_[i++]) {
                case '"':
                case '\\':
                case '/':
                case 'b':
                case 'f':
                case 'n':
                case 'r':
                case 't': break;
                case 'u': {
                    const unsigned cp = hex4();
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        if (i + 1 < t_.size() && t_[i] == '\\' && t_[i + 1] == 'u') {
                            i += 2;
                            const unsigned lo = hex4();
                            if (lo < 0xDC00 || lo > 0xDFFF) fail("lone leading surrogate in hex escape", i);
                        } else {
                            fail("lone leading surrogate in hex escape", i);
                        }
                    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                        fail("lone leading surrogate in hex escape", i);
                    }
                    break;
                }
                default: fail("invalid escape", i);
            }
        }
        // Well-formed but for its bytes: text that is not UTF-8.
        fail("invalid unicode code point", pull_.end());
    }

    std::string_view t_;
    JsonPull pull_;
    std::size_t done_ = 0;  // past the last token or punctuation read
};

// Typed readers: each reads one value and fails at its start when the kind
// is wrong, once the whole value has been read.
struct Typed {
    ManifestText& c;

    [[noreturn]] void wrong(Event e, std::size_t at, std::string_view expected) {
        std::string what = c.describe(e);
        c.fail(fmt::format("invalid type: {}, expected {}", what, expected), at + 1);
    }

    std::string str() {
        const std::size_t at = c.here();
        const Event e = c.value();
        if (e != Event::String) wrong(e, at, "a string");
        return decoded_string(c.token());
    }
    std::optional<std::string> opt_str() {
        if (c.next_char() == 'n' && !c.at_end()) {
            c.value();
            return std::nullopt;
        }
        return str();
    }
    std::uint32_t u32() {
        const std::size_t at = c.here();
        const Event e = c.value();
        if (e == Event::Number) {
            const Json v = c.scalar(e);
            if (v.is_number_unsigned() && v.get<std::uint64_t>() <= 0xFFFFFFFFull)
                return std::uint32_t(v.get<std::uint64_t>());
            if (v.is_number_integer())
                c.fail(fmt::format("invalid value: {}, expected u32", describe_json_value(v, JsonSource::Own)), at + 1);
        }
        wrong(e, at, "u32");
    }
    std::optional<double> opt_f64() {
        const std::size_t at = c.here();
        const Event e = c.value();
        if (e == Event::Null) return std::nullopt;
        if (e == Event::Number) return c.scalar(e).get<double>();
        wrong(e, at, "f64");
    }
    bool boolean() {
        const std::size_t at = c.here();
        const Event e = c.value();
        if (e == Event::True || e == Event::False) return e == Event::True;
        wrong(e, at, "a boolean");
    }
    // An array, its elements read by `each`.
    template <class F>
    void seq(F&& each) {
        const std::size_t at = c.here();
        const Event e = c.value();
        if (e != Event::BeginArray) wrong(e, at, "a sequence");
        if (!c.first_member(']')) return;
        do {
            c.element();
            each();
        } while (c.next_member(']'));
    }
    std::vector<std::string> strings() {
        std::vector<std::string> out;
        seq([&] { out.push_back(str()); });
        return out;
    }
    void any_values() {
        seq([&] { c.skip_value(); });
    }
};

// Whether a member's name token reads as `name`.
bool names(std::string_view token, std::string_view name) {
    const std::string_view inner = token.substr(1, token.size() - 2);
    if (inner.find('\\') == std::string_view::npos) return inner == name;
    return decoded_string(token) == name;
}

// Reads a record given as an object (members by name) or as an array
// (members by position). `read_member(index)` reads the value of member
// `index` into the record.
template <std::size_t N, class F>
void read_record(ManifestText& c, const std::array<std::string_view, N>& names_of,
                 const std::array<bool, N>& required, std::string_view struct_name, F&& read_member) {
    const std::size_t at = c.here();
    const Event e = c.value();
    if (e == Event::BeginObject) {
        std::array<bool, N> seen{};
        if (c.first_member('}')) {
            do {
                const std::string_view token = c.key();
                std::size_t idx = N;
                for (std::size_t m = 0; m < N; ++m)
                    if (names(token, names_of[m])) {
                        idx = m;
                        break;
                    }
                if (idx == N) {
                    c.skip_value();
                    continue;
                }
                if (seen[idx]) c.fail(fmt::format("duplicate field `{}`", names_of[idx]), c.done());
                seen[idx] = true;
                read_member(idx);
            } while (c.next_member('}'));
        }
        for (std::size_t m = 0; m < N; ++m)
            if (required[m] && !seen[m]) c.fail(fmt::format("missing field `{}`", names_of[m]), c.done());
        return;
    }
    if (e == Event::BeginArray) {
        std::size_t count = 0;
        bool more = c.first_member(']');
        while (more) {
            c.element();
            if (count == N) c.fail("trailing characters", c.here());
            read_member(count++);
            more = c.next_member(']');
        }
        if (count < N)
            c.fail(fmt::format("invalid length {}, expected struct {} with {} elements", count, struct_name, N),
                   c.done());
        return;
    }
    Typed{c}.wrong(e, at, fmt::format("struct {}", struct_name));
}

ManifestFiles read_files(ManifestText& c) {
    ManifestFiles f;
    Typed t{c};
    static constexpr std::array<std::string_view, 2> kNames{"history", "media"};
    static constexpr std::array<bool, 2> kRequired{true, true};
    read_record(c, kNames, kRequired, "ManifestFiles", [&](std::size_t m) {
        if (m == 0)
            f.history = t.strings();
        else
            f.media = t.strings();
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
    const std::size_t consumed = std::min(f.consumed, text.size());
    std::size_t line = 1, line_start = 0;
    for (std::size_t k = 0; k < consumed; ++k)
        if (text[k] == '\n' && k + 1 < consumed) {
            ++line;
            line_start = k + 1;
        }
    const std::size_t column = consumed - line_start;
    return fmt::format("{} at line {} column {}", f.message, line, column);
}

// The member a manifest's record holds at `index`, of the object or the
// array form; the reader has checked that there is exactly one.
JsonNode manifest_member(JsonNode root, std::size_t index) {
    if (root.is_object()) return root.find(kManifestNames[index]);
    std::size_t k = 0;
    for (JsonNode el : root.elements())
        if (k++ == index) return el;
    return {};
}

}  // namespace

Result<RunManifest> read_run_manifest(std::string_view text) {
    ManifestText c(text);
    RunManifest m;
    try {
        Typed t{c};
        read_record(c, kManifestNames, kManifestRequired, "RunManifest", [&](std::size_t idx) {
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
                case 13:
                case 14:
                case 16: c.skip_value(); break;
                case 15: m.tags = t.strings(); break;
                case 17: t.any_values(); break;
                case 18: m.files = read_files(c); break;
                case 19: m.complete = t.boolean(); break;
            }
        });
        if (!c.at_end()) c.fail("trailing characters", c.here() + 1);
    } catch (const ReadFailure& f) {
        return Error::msg(with_position(text, f));
    }
    return m;
}

Result<RunManifestValues> read_run_manifest_values(std::string text) {
    auto manifest = read_run_manifest(text);
    if (!manifest) return std::move(manifest).take_error();
    auto view = JsonView::parse(std::move(text));
    if (!view) return std::move(view).take_error();
    RunManifestValues out;
    out.manifest = std::move(*manifest);
    out.view = std::make_unique<JsonView>(std::move(*view));
    const JsonNode root = out.view->root();
    out.config = manifest_member(root, 13);
    out.summary = manifest_member(root, 14);
    out.system = manifest_member(root, 16);
    return out;
}

}  // namespace velmora
