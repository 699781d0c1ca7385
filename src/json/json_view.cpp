#include "json/json_view.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "json/json_out.hpp"
#include "json/json_parse.hpp"
#include "json/json_pull.hpp"
#include "json/json_read.hpp"
#include "json/json_write.hpp"
#include "secrets/secret_redaction.hpp"

namespace velmora {

namespace {

// An entry: the token's offset in the text (high 32 bits), then 29 bits of
// either its length (a scalar or a name) or the index past its last entry
// (an array or object), then 3 bits of kind.
enum ViewKind : std::uint32_t { kNull, kFalse, kTrue, kNumber, kString, kArray, kObject, kName };
constexpr std::uint64_t kFieldMax = (std::uint64_t{1} << 29) - 1;

std::uint64_t view_entry(ViewKind kind, std::uint64_t offset, std::uint64_t field) {
    return (offset << 32) | (field << 3) | kind;
}

bool integer_text(std::string_view t) {
    return t.find_first_of(".eE") == std::string_view::npos;
}

// The library's reading of a number's text: unsigned, signed or a float.
struct ViewNumber {
    enum { Unsigned, Signed, Float } kind;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double d = 0;
};

ViewNumber read_view_number(std::string_view t) {
    ViewNumber n{ViewNumber::Float};
    if (integer_text(t)) {
        if (t[0] != '-') {
            auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n.u);
            if (ec == std::errc() && p == t.data() + t.size()) {
                n.kind = ViewNumber::Unsigned;
                return n;
            }
        } else {
            auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n.i);
            if (ec == std::errc() && p == t.data() + t.size()) {
                n.kind = ViewNumber::Signed;
                return n;
            }
        }
    }
    // strtod wants the text ended: a short one is copied to the stack.
    char held[64];
    if (t.size() < sizeof held) {
        std::memcpy(held, t.data(), t.size());
        held[t.size()] = '\0';
        n.d = std::strtod(held, nullptr);
    } else {
        n.d = std::strtod(std::string(t).c_str(), nullptr);
    }
    return n;
}

// The decoded text of a string token (quotes included).
std::string decode_view_string(std::string_view token) {
    const std::string_view inner = token.substr(1, token.size() - 2);
    if (inner.find('\\') == std::string_view::npos) return std::string(inner);
    JsonPull pull(token, 1, std::numeric_limits<std::size_t>::max());
    pull.keep_next_string(std::numeric_limits<std::size_t>::max());
    pull.next();
    return pull.text();
}

bool finite_view_number(std::string_view t) {
    if (integer_text(t) && t.size() <= 18) return true;
    const ViewNumber n = read_view_number(t);
    return n.kind != ViewNumber::Float || std::isfinite(n.d);
}

// The library's words for a text the pull reader refused, found by its
// reader without building its tree: a tree of an almost valid reply costs
// tens of times the reply.
Error parse_failure(const std::string& text) {
    std::optional<std::string> words = json_refusal([text = std::string_view(text), given = false]() mutable {
        if (given) return std::string_view();
        given = true;
        return text;
    });
    return Error::msg(words ? std::move(*words) : std::string("invalid JSON"));
}

}  // namespace

Result<JsonView> JsonView::parse(std::string text) {
    if (text.size() >= kFieldMax) return Error::msg("JSON text too large to read");
    JsonView view;
    view.text_ = std::move(text);
    const std::string& t = view.text_;
    // Each value or name starts a token of its own and all but the first
    // follow a separator: no more entries than half the text and one. The
    // room is taken once, and only what is written is touched.
    view.entries_.reserve(t.size() / 2 + 2);
    // An array or object still open holds in its field the index of the
    // one around it, plus one (0: none), until it closes and the field
    // takes the index past its last entry: the open ones need no room of
    // their own. Indexes fit the field, as the text does.
    std::uint64_t innermost = 0;  // the open one's index plus one; 0: none
    JsonPull pull(std::string_view(t), static_cast<std::size_t>(kMaxJsonNesting),
                  std::numeric_limits<std::size_t>::max());
    auto& entries = view.entries_;
    for (;;) {
        const JsonPull::Event e = pull.next();
        const std::uint64_t at = pull.start();
        const std::uint64_t len = pull.end() - pull.start();
        switch (e) {
            case JsonPull::Event::BeginObject:
            case JsonPull::Event::BeginArray:
                entries.push_back(view_entry(e == JsonPull::Event::BeginObject ? kObject : kArray, at, innermost));
                innermost = entries.size();
                break;
            case JsonPull::Event::EndObject:
            case JsonPull::Event::EndArray: {
                std::uint64_t& open = entries[innermost - 1];
                innermost = (open >> 3) & kFieldMax;
                open = (open & ~(kFieldMax << 3)) | (std::uint64_t(entries.size()) << 3);
                break;
            }
            case JsonPull::Event::Key: entries.push_back(view_entry(kName, at, len)); break;
            case JsonPull::Event::String: entries.push_back(view_entry(kString, at, len)); break;
            case JsonPull::Event::Number:
                // The library refuses a number too large for a double.
                if (!finite_view_number(std::string_view(t).substr(at, len))) return parse_failure(view.text_);
                entries.push_back(view_entry(kNumber, at, len));
                break;
            case JsonPull::Event::True: entries.push_back(view_entry(kTrue, at, len)); break;
            case JsonPull::Event::False: entries.push_back(view_entry(kFalse, at, len)); break;
            case JsonPull::Event::Null: entries.push_back(view_entry(kNull, at, len)); break;
            case JsonPull::Event::End: return view;
            case JsonPull::Event::Invalid: return parse_failure(view.text_);
            case JsonPull::Event::TooDeep:
            case JsonPull::Event::TooLong: return parse_failure(view.text_);
        }
    }
}

std::uint32_t JsonNode::kind() const { return static_cast<std::uint32_t>(view_->entries_[index_] & 7); }

std::string_view JsonNode::token() const {
    const std::uint64_t e = view_->entries_[index_];
    return std::string_view(view_->text_.data() + (e >> 32), (e >> 3) & kFieldMax);
}

std::uint32_t JsonNode::after() const {
    const std::uint64_t e = view_->entries_[index_];
    if ((e & 7) == kArray || (e & 7) == kObject) return static_cast<std::uint32_t>((e >> 3) & kFieldMax);
    return index_ + 1;
}

bool JsonNode::is_null() const { return view_ != nullptr && kind() == kNull; }
bool JsonNode::is_boolean() const { return view_ != nullptr && (kind() == kTrue || kind() == kFalse); }
bool JsonNode::is_number() const { return view_ != nullptr && kind() == kNumber; }
bool JsonNode::is_number_unsigned() const {
    return is_number() && read_view_number(token()).kind == ViewNumber::Unsigned;
}
bool JsonNode::is_number_integer() const {
    return is_number() && read_view_number(token()).kind != ViewNumber::Float;
}
bool JsonNode::is_string() const { return view_ != nullptr && kind() == kString; }
bool JsonNode::is_array() const { return view_ != nullptr && kind() == kArray; }
bool JsonNode::is_object() const { return view_ != nullptr && kind() == kObject; }

bool JsonNode::as_bool() const { return kind() == kTrue; }
std::uint64_t JsonNode::as_u64() const { return read_view_number(token()).u; }
std::int64_t JsonNode::as_i64() const {
    const ViewNumber n = read_view_number(token());
    return n.kind == ViewNumber::Unsigned ? static_cast<std::int64_t>(n.u) : n.i;
}
double JsonNode::as_double() const {
    const ViewNumber n = read_view_number(token());
    if (n.kind == ViewNumber::Unsigned) return static_cast<double>(n.u);
    if (n.kind == ViewNumber::Signed) return static_cast<double>(n.i);
    return n.d;
}
std::string JsonNode::str() const { return decode_view_string(token()); }

std::string JsonNode::number_text() const {
    // Read once: a listing of millions of numbers asks for each.
    const ViewNumber n = read_view_number(token());
    if (n.kind == ViewNumber::Unsigned) return std::to_string(n.u);
    if (n.kind == ViewNumber::Signed) return std::to_string(n.i);
    return format_json_float(n.d);
}

bool JsonNode::empty() const { return after() == index_ + 1; }

JsonNode JsonNode::find(std::string_view key) const {
    if (!is_object()) return {};
    JsonNode found;
    for (std::uint32_t i = index_ + 1, end = after(); i < end;) {
        const JsonNode name(view_, i);
        const JsonNode value(view_, i + 1);
        const std::string_view raw = name.token();
        const std::string_view inner = raw.substr(1, raw.size() - 2);
        if (inner.find('\\') == std::string_view::npos ? inner == key : decode_view_string(raw) == key) found = value;
        i = value.after();
    }
    return found;
}

std::size_t JsonNode::count(std::string_view key) const {
    if (!is_object()) return 0;
    std::size_t n = 0;
    for (std::uint32_t i = index_ + 1, end = after(); i < end;) {
        const JsonNode value(view_, i + 1);
        const std::string_view raw = JsonNode(view_, i).token();
        const std::string_view inner = raw.substr(1, raw.size() - 2);
        if (inner.find('\\') == std::string_view::npos ? inner == key : decode_view_string(raw) == key) ++n;
        i = value.after();
    }
    return n;
}

JsonNode::Elements JsonNode::elements() const {
    if (!is_array()) return Elements(view_, 0, 0);
    return Elements(view_, index_ + 1, after());
}

namespace {

// The bytes of a string token's decoded text, one at a time and never
// copied. The tokens of a view are valid, so an escape needs no checks.
class DecodedBytes {
public:
    explicit DecodedBytes(std::string_view token) : raw_(token.substr(1, token.size() - 2)) {}

    // The next byte, or -1 past the last.
    int next() {
        if (held_ < count_) return static_cast<unsigned char>(buf_[held_++]);
        if (pos_ >= raw_.size()) return -1;
        const char c = raw_[pos_++];
        if (c != '\\') return static_cast<unsigned char>(c);
        const char e = raw_[pos_++];
        switch (e) {
            case 'b': return '\b';
            case 'f': return '\f';
            case 'n': return '\n';
            case 'r': return '\r';
            case 't': return '\t';
            case 'u': break;
            default: return static_cast<unsigned char>(e);
        }
        std::uint32_t cp = hex4();
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            pos_ += 2;  // the low half's "\u"
            cp = 0x10000 + ((cp - 0xD800) << 10) + (hex4() - 0xDC00);
        }
        encode(cp);
        return static_cast<unsigned char>(buf_[held_++]);
    }

private:
    std::uint32_t hex4() {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            const char h = raw_[pos_++];
            v = v * 16 + static_cast<std::uint32_t>(h <= '9' ? h - '0' : (h | 0x20) - 'a' + 10);
        }
        return v;
    }
    void encode(std::uint32_t cp) {
        held_ = 0;
        if (cp < 0x80) {
            buf_[0] = static_cast<char>(cp);
            count_ = 1;
        } else if (cp < 0x800) {
            buf_[0] = static_cast<char>(0xC0 | (cp >> 6));
            buf_[1] = static_cast<char>(0x80 | (cp & 0x3F));
            count_ = 2;
        } else if (cp < 0x10000) {
            buf_[0] = static_cast<char>(0xE0 | (cp >> 12));
            buf_[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            buf_[2] = static_cast<char>(0x80 | (cp & 0x3F));
            count_ = 3;
        } else {
            buf_[0] = static_cast<char>(0xF0 | (cp >> 18));
            buf_[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            buf_[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            buf_[3] = static_cast<char>(0x80 | (cp & 0x3F));
            count_ = 4;
        }
    }

    std::string_view raw_;
    std::size_t pos_ = 0;
    char buf_[4] = {};
    int count_ = 0;
    int held_ = 0;
};

// The order of two name tokens by their decoded bytes.
int compare_decoded(std::string_view a, std::string_view b) {
    DecodedBytes x(a), y(b);
    for (;;) {
        const int p = x.next();
        const int q = y.next();
        if (p != q) return p < q ? -1 : 1;
        if (p < 0) return 0;
    }
}

// The order of two string tokens by their decoded bytes: tokens without an
// escape are compared as they stand, quotes left out, so that the order is
// one whichever way each pair is compared.
int compare_strings(std::string_view a, std::string_view b) {
    if (a.find('\\') != std::string_view::npos || b.find('\\') != std::string_view::npos) return compare_decoded(a, b);
    const int c = a.substr(1, a.size() - 2).compare(b.substr(1, b.size() - 2));
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

// The order of two name entries whose tokens hold no escape: their bytes as
// they stand, quotes left out, read straight from the text.
int compare_plain_names(const char* text, std::uint64_t a, std::uint64_t b) {
    const std::size_t a_len = ((a >> 3) & kFieldMax) - 2;
    const std::size_t b_len = ((b >> 3) & kFieldMax) - 2;
    const int c = std::memcmp(text + (a >> 32) + 1, text + (b >> 32) + 1, std::min(a_len, b_len));
    if (c != 0) return c < 0 ? -1 : 1;
    return a_len < b_len ? -1 : a_len > b_len ? 1 : 0;
}

}  // namespace

int JsonNode::compare_text(JsonNode other) const { return compare_strings(token(), other.token()); }

std::size_t JsonNode::member_places(std::size_t limit, std::vector<std::uint64_t>& places,
                                    const std::function<bool(JsonNode name)>& keep) const {
    places.clear();
    if (!is_object()) return 0;
    // Each name's entry index, sorted by the name and then by place.
    std::vector<std::uint32_t> names;
    bool escaped = false;
    for (std::uint32_t i = index_ + 1, end = after(); i < end;) {
        names.push_back(i);
        if (!escaped) escaped = JsonNode(view_, i).token().find('\\') != std::string_view::npos;
        i = JsonNode(view_, i + 1).after();
    }
    // A sort of millions of names compares them tens of millions of times:
    // where no name holds an escape, the names' bytes are compared where
    // they stand.
    const char* text = view_->text_.data();
    const std::uint64_t* entries = view_->entries_.data();
    auto compare = [&](std::uint32_t a, std::uint32_t b) {
        if (escaped) return compare_strings(JsonNode(view_, a).token(), JsonNode(view_, b).token());
        return compare_plain_names(text, entries[a], entries[b]);
    };
    auto order = [&](std::uint32_t a, std::uint32_t b) {
        const int c = compare(a, b);
        return c != 0 ? c < 0 : a < b;
    };
    std::sort(names.begin(), names.end(), order);
    auto same = [&](std::uint32_t a, std::uint32_t b) { return compare(a, b) == 0; };
    std::size_t kept = 0;
    for (std::size_t g = 0; g < names.size();) {
        std::size_t h = g + 1;
        while (h < names.size() && same(names[g], names[h])) ++h;
        const std::uint32_t first = names[g];
        const std::uint32_t last = names[h - 1];
        g = h;
        if (keep && !keep(JsonNode(view_, first))) continue;
        if (++kept <= limit) places.push_back((std::uint64_t{first} << 32) | last);
    }
    names = {};
    if (kept > limit) {
        places = {};
        return kept;
    }
    std::sort(places.begin(), places.end());
    return kept;
}

std::size_t JsonNode::unique_members(std::size_t limit, std::vector<Member>& out,
                                     const std::function<bool(JsonNode name)>& keep) const {
    out.clear();
    std::vector<std::uint64_t> places;
    const std::size_t kept = member_places(limit, places, keep);
    if (kept > limit) return kept;
    out.reserve(places.size());
    for (const std::uint64_t p : places)
        out.push_back(Member{JsonNode(view_, static_cast<std::uint32_t>(p >> 32)),
                             JsonNode(view_, static_cast<std::uint32_t>(p) + 1)});
    return kept;
}

namespace {

// Objects of up to this many members are told whether a name repeats pair
// by pair, which needs no room; wider ones sort 4 bytes a member.
constexpr std::size_t kFewMembers = 8;

}  // namespace

bool JsonNode::few_names_repeat() const {
    for (std::uint32_t a = index_ + 1, end = after(); a < end; a = JsonNode(view_, a + 1).after()) {
        const std::string_view x = JsonNode(view_, a).token();
        for (std::uint32_t b = JsonNode(view_, a + 1).after(); b < end; b = JsonNode(view_, b + 1).after()) {
            if (compare_strings(x, JsonNode(view_, b).token()) == 0) return true;
        }
    }
    return false;
}

JsonNode::Members JsonNode::members() const {
    if (!is_object()) return Members(view_, 0, 0, {});
    const std::uint32_t begin = index_ + 1;
    const std::uint32_t end = after();
    std::size_t count = 0;
    for (std::uint32_t i = begin; i < end; i = JsonNode(view_, i + 1).after()) ++count;
    if (count <= kFewMembers && !few_names_repeat()) return Members(view_, begin, end, {});
    // The places are kept only while a repeated name needs them.
    std::vector<std::uint64_t> places;
    if (member_places(std::numeric_limits<std::size_t>::max(), places, {}) == count)
        return Members(view_, begin, end, {});
    return Members(view_, 0, 0, std::move(places));
}

namespace {

void write_view(JsonOut& out, JsonNode v, int indent, int depth) {
    std::string& text = out.text();
    auto newline = [&](int d) {
        text += '\n';
        text.append(static_cast<std::size_t>(indent * d), ' ');
        out.spill_if_full();
    };
    if (v.is_null()) {
        text += "null";
    } else if (v.is_boolean()) {
        text += v.as_bool() ? "true" : "false";
    } else if (v.is_number()) {
        text += v.number_text();
    } else if (v.is_string()) {
        write_json_string(out, v.str());
    } else if (v.is_array()) {
        if (v.empty()) {
            text += "[]";
            return;
        }
        text += '[';
        bool first = true;
        for (JsonNode e : v.elements()) {
            out.spill_if_full();
            if (out.stopped()) return;
            if (!first) text += ',';
            first = false;
            if (indent > 0) newline(depth + 1);
            write_view(out, e, indent, depth + 1);
        }
        if (indent > 0) newline(depth);
        text += ']';
    } else {
        if (v.empty()) {
            text += "{}";
            return;
        }
        text += '{';
        bool first = true;
        for (const auto [name, value] : v.members()) {
            out.spill_if_full();
            if (out.stopped()) return;
            if (!first) text += ',';
            first = false;
            if (indent > 0) newline(depth + 1);
            write_json_string(out, name.str());
            text += indent > 0 ? ": " : ":";
            write_view(out, value, indent, depth + 1);
        }
        if (indent > 0) newline(depth);
        text += '}';
    }
}

}  // namespace

Status JsonNode::write_chunks(int indent, const std::function<Status(std::string_view)>& emit) const {
    std::string held;
    JsonOut out(held, &emit);
    write_view(out, *this, indent, 0);
    out.spill();
    return out.status();
}

std::string JsonNode::dump(int indent) const {
    std::string text;
    JsonOut out(text, nullptr);
    write_view(out, *this, indent, 0);
    return text;
}

namespace {

template <class T>
Error take_failure(Result<T>&& r) {
    return std::move(r).take_error();
}

// How a value is named in the words above: `string "yes"`, `integer `-1``.
std::string describe_node(const JsonNode& v) {
    if (v.is_null()) return "null";
    if (v.is_boolean()) return fmt::format("boolean `{}`", v.as_bool() ? "true" : "false");
    if (v.is_number_unsigned()) return fmt::format("integer `{}`", v.as_u64());
    if (v.is_number_integer()) return fmt::format("integer `{}`", v.as_i64());
    if (v.is_number()) return fmt::format("floating point `{}`", format_json_float(v.as_double()));
    if (v.is_string()) return "string " + quoted_outside_text(v.dump(0));
    return v.is_array() ? "sequence" : "map";
}

}  // namespace

Result<JsonObjectReader> JsonObjectReader::parse(std::string text) {
    auto view = JsonView::parse(std::move(text));
    if (!view) return take_failure(std::move(view));
    if (!view->root().is_object())
        return Error::msg(fmt::format("invalid type: {}, expected a map", describe_node(view->root())));
    return JsonObjectReader(std::move(*view));
}

Result<JsonNode> JsonObjectReader::find(std::string_view name) const {
    const JsonNode root = view_.root();
    if (root.count(name) > 1) return Error::msg(fmt::format("duplicate field `{}`", name));
    return root.find(name);
}

Result<bool> JsonObjectReader::get_bool(std::string_view name) const {
    auto r = get_optional_bool(name);
    if (!r) return take_failure(std::move(r));
    if (*r) return **r;
    if (view_.root().find(name)) return Error::msg("invalid type: null, expected a boolean");
    return Error::msg(fmt::format("missing field `{}`", name));
}

Result<std::optional<bool>> JsonObjectReader::get_optional_bool(std::string_view name) const {
    auto f = find(name);
    if (!f) return take_failure(std::move(f));
    const JsonNode v = *f;
    if (!v || v.is_null()) return std::optional<bool>();
    if (!v.is_boolean()) return Error::msg(fmt::format("invalid type: {}, expected a boolean", describe_node(v)));
    return std::optional<bool>(v.as_bool());
}

Result<std::uint32_t> JsonObjectReader::get_u32(std::string_view name) const {
    auto f = find(name);
    if (!f) return take_failure(std::move(f));
    const JsonNode v = *f;
    if (!v) return Error::msg(fmt::format("missing field `{}`", name));
    if (v.is_number_unsigned() && v.as_u64() <= 0xFFFFFFFFull) return static_cast<std::uint32_t>(v.as_u64());
    if (v.is_number_integer()) return Error::msg(fmt::format("invalid value: {}, expected u32", describe_node(v)));
    return Error::msg(fmt::format("invalid type: {}, expected u32", describe_node(v)));
}

Result<std::string> JsonObjectReader::get_string(std::string_view name) const {
    auto r = get_optional_string(name);
    if (!r) return take_failure(std::move(r));
    if (*r) return std::move(**r);
    if (view_.root().find(name)) return Error::msg("invalid type: null, expected a string");
    return Error::msg(fmt::format("missing field `{}`", name));
}

Result<std::optional<std::string>> JsonObjectReader::get_optional_string(std::string_view name) const {
    auto f = find(name);
    if (!f) return take_failure(std::move(f));
    const JsonNode v = *f;
    if (!v || v.is_null()) return std::optional<std::string>();
    if (!v.is_string()) return Error::msg(fmt::format("invalid type: {}, expected a string", describe_node(v)));
    return std::optional<std::string>(v.str());
}


}  // namespace velmora
