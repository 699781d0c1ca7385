#include "json/json_parse.hpp"

#include <algorithm>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "json/json_object.hpp"

namespace velmora {

namespace {

// Builds the value from the parser's events as nlohmann's DOM parser does,
// and refuses to open an array or object past the cap. nlohmann's own
// callback parser would bound the depth too, but it looks through the
// enclosing array for a discarded element after every object it closes:
// quadratic in a list of records.
//
// An object's members wait beside it until it closes: ordered_json keeps
// them in a vector whose keys are const, so each member added after a deep
// one would copy it whole, once per level.
class CappedBuilder {
public:
    CappedBuilder(Json& root, const JsonParseEvents& events) : root_(root), events_(events) {}

    bool null() { return scalar(nullptr); }
    bool boolean(bool v) { return scalar(v); }
    bool number_integer(Json::number_integer_t v) { return scalar(v); }
    bool number_unsigned(Json::number_unsigned_t v) { return scalar(v); }
    bool number_float(Json::number_float_t v, const Json::string_t& /*text*/) { return scalar(v); }
    bool string(Json::string_t& v) { return scalar(std::move(v)); }
    bool binary(Json::binary_t& v) { return scalar(std::move(v)); }

    bool start_object(std::size_t /*size*/) { return open(Json::value_t::object, Json::parse_event_t::object_start); }
    bool start_array(std::size_t /*size*/) { return open(Json::value_t::array, Json::parse_event_t::array_start); }
    bool end_object() { return close(Json::parse_event_t::object_end); }
    bool end_array() { return close(Json::parse_event_t::array_end); }

    bool key(Json::string_t& name) {
        if (events_) events_(depth(), Json::parse_event_t::key, Json(name));
        open_.back().members.emplace_back(std::move(name), Json());
        return true;
    }

    // The parser's own exception, of its own type, as Json::parse throws it.
    template <class Exception>
    bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/, const Exception& e) {
        throw e;
    }

private:
    struct Open {
        Json* value;
        JsonMembers members;  // of an object, in the order read
    };

    int depth() const { return static_cast<int>(open_.size()); }

    // Where a new value goes: the root, the end of the open array, or the
    // member whose key came last.
    template <class V>
    Json* place(V&& v) {
        if (open_.empty()) {
            root_ = Json(std::forward<V>(v));
            return &root_;
        }
        Open& top = open_.back();
        if (top.value->is_array()) {
            top.value->get_ref<Json::array_t&>().emplace_back(std::forward<V>(v));
            return &top.value->back();
        }
        Json& member = top.members.back().second;
        member = Json(std::forward<V>(v));
        return &member;
    }

    template <class V>
    bool scalar(V&& v) {
        Json* placed = place(std::forward<V>(v));
        if (events_) events_(depth(), Json::parse_event_t::value, *placed);
        return true;
    }

    bool open(Json::value_t type, Json::parse_event_t event) {
        if (depth() >= kMaxJsonNesting) return false;  // ends the parse
        if (events_) events_(depth(), event, Json());
        open_.push_back(Open{place(type), {}});
        return true;
    }

    bool close(Json::parse_event_t event) {
        Open closed = std::move(open_.back());
        open_.pop_back();
        if (closed.value->is_object()) *closed.value = json_object_of(std::move(closed.members));
        if (events_) events_(depth(), event, *closed.value);
        return true;
    }

    Json& root_;
    const JsonParseEvents& events_;
    std::vector<Open> open_;  // the arrays and objects open, outermost first
};

// Reads a text for nothing but its failure: the depth cap as the builder
// has it, every value dropped as it comes.
class CappedCheck {
public:
    bool null() { return true; }
    bool boolean(bool /*v*/) { return true; }
    bool number_integer(Json::number_integer_t /*v*/) { return true; }
    bool number_unsigned(Json::number_unsigned_t /*v*/) { return true; }
    bool number_float(Json::number_float_t /*v*/, const Json::string_t& /*text*/) { return true; }
    bool string(Json::string_t& /*v*/) { return true; }
    bool binary(Json::binary_t& /*v*/) { return true; }
    bool start_object(std::size_t /*size*/) { return ++depth_ <= kMaxJsonNesting; }
    bool start_array(std::size_t /*size*/) { return ++depth_ <= kMaxJsonNesting; }
    bool end_object() { return --depth_, true; }
    bool end_array() { return --depth_, true; }
    bool key(Json::string_t& /*name*/) { return true; }
    template <class Exception>
    bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/, const Exception& e) {
        throw e;
    }

private:
    int depth_ = 0;
};

// Where the first NUL byte of a text stands, as the library counts places:
// line feeds before it, and its column from 1.
struct NulSpot {
    std::size_t offset = 0;
    std::size_t line = 0;
    std::size_t column = 0;
};

// The bytes of a text in pieces, one at a time, each NUL byte read as U+0001
// instead: a control character the library refuses wherever a NUL may stand
// (outside a string, in a string, a literal, an escape), which it does not
// take for the end of its input. Notes where the first NUL stands.
class PieceBytes {
public:
    explicit PieceBytes(const JsonPieces& pieces) : pieces_(pieces) { next_piece(); }

    class Iterator {
    public:
        using iterator_category = std::input_iterator_tag;
        using value_type = char;
        using difference_type = std::ptrdiff_t;
        using pointer = const char*;
        using reference = const char&;

        Iterator() = default;
        explicit Iterator(PieceBytes* from) : from_(from) {}
        const char& operator*() const { return *from_->at_ == '\0' ? kStandIn : *from_->at_; }
        Iterator& operator++() {
            from_->advance();
            return *this;
        }
        bool operator==(const Iterator& other) const { return done() == other.done(); }

    private:
        static constexpr char kStandIn = '\x01';
        bool done() const { return from_ == nullptr || from_->at_ == from_->stop_; }
        PieceBytes* from_ = nullptr;
    };

    Iterator begin() { return Iterator(this); }
    Iterator end() { return Iterator(); }
    const std::optional<NulSpot>& nul() const { return nul_; }

private:
    void next_piece() {
        const std::string_view piece = pieces_();
        at_ = piece.data();
        stop_ = piece.data() + piece.size();
    }
    void advance() {
        const char c = *at_;
        ++column_;
        if (c == '\n') {
            ++line_;
            column_ = 0;
        } else if (c == '\0' && !nul_) {
            nul_ = NulSpot{offset_, line_, column_};
        }
        ++offset_;
        if (++at_ == stop_) next_piece();
    }

    const JsonPieces& pieces_;
    const char* at_ = nullptr;
    const char* stop_ = nullptr;
    std::size_t offset_ = 0;
    std::size_t line_ = 0;
    std::size_t column_ = 0;
    std::optional<NulSpot> nul_;
};

void replace_last(std::string& text, std::string_view from, std::string_view to) {
    const std::size_t at = text.rfind(from);
    if (at != std::string::npos) text.replace(at, from.size(), to);
}

// Runs the library's reader over the pieces, a NUL read as U+0001: where
// the reading fails at the first NUL, the library's words for U+0001 there
// are turned into those for the NUL itself, as it words a NUL in a string.
template <class Sax>
bool sax_over_pieces(const JsonPieces& pieces, Sax& sax) {
    PieceBytes bytes(pieces);
    try {
        return Json::sax_parse(bytes.begin(), bytes.end(), &sax);
    } catch (const nlohmann::json::parse_error& e) {
        const std::optional<NulSpot>& spot = bytes.nul();
        if (!spot || e.byte != spot->offset + 1) throw;
        const std::string what = e.what();
        // The words after the place: "... parse error at line 1, column 2: ".
        std::string words = what.substr(what.find(": ") + 2);
        replace_last(words, "U+0001 (SOH) must be escaped to \\u0001", "U+0000 (NUL) must be escaped to \\u0000");
        replace_last(words, "<U+0001>", "<U+0000>");
        throw nlohmann::json::parse_error::create(
            e.id, nlohmann::detail::position_t{spot->offset + 1, spot->column, spot->line}, words, nullptr);
    }
}

JsonPieces whole_text(std::string_view text) {
    return [text, given = false]() mutable {
        if (given) return std::string_view();
        given = true;
        return text;
    };
}

}  // namespace

JsonNestedTooDeep::JsonNestedTooDeep()
    : std::runtime_error(fmt::format("JSON nested deeper than {} levels", kMaxJsonNesting)) {}

Json parse_capped_json(std::string_view text, const JsonParseEvents& events) {
    Json root;
    CappedBuilder builder(root, events);
    // Byte by byte through the pieces only where a NUL needs it.
    const bool whole = text.find('\0') == std::string_view::npos ? Json::sax_parse(text.begin(), text.end(), &builder)
                                                                 : sax_over_pieces(whole_text(text), builder);
    // A syntax error throws; only the cap ends the parse short.
    if (!whole) throw JsonNestedTooDeep();
    return root;
}

void check_capped_json(const JsonPieces& pieces) {
    CappedCheck check;
    if (!sax_over_pieces(pieces, check)) throw JsonNestedTooDeep();
}

}  // namespace velmora
