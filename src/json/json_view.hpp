#pragma once
// A reply's JSON read in place: the text held once, plus one 8-byte entry
// per value (and per member name) pointing into it. A tree of the JSON
// library costs tens of bytes per value, far beyond the reply for one of
// small values or one nested deep; this costs at most four times the text.
// The reader is the strict pull reader, so the view takes exactly the texts
// parse_json takes, nested as deep; a text it refuses fails with
// parse_json's own words. Values are decoded only when asked for, and a
// number is printed as the library would print its parsed value.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "basics/result.hpp"

namespace velmora {

class JsonView;

// One value of a view, or none (a member that is missing).
class JsonNode {
public:
    JsonNode() = default;
    explicit operator bool() const { return view_ != nullptr; }

    bool is_null() const;
    bool is_boolean() const;
    bool is_number() const;
    // As the library reads a number: an integer without a sign that fits
    // 64 unsigned bits is unsigned, one with a sign that fits 64 signed bits
    // is an integer (unsigned or not), anything else is a float.
    bool is_number_unsigned() const;
    bool is_number_integer() const;
    bool is_string() const;
    bool is_array() const;
    bool is_object() const;

    bool as_bool() const;
    std::uint64_t as_u64() const;  // of an unsigned number
    std::int64_t as_i64() const;   // of an integer
    double as_double() const;      // of any number
    std::string str() const;       // the decoded text of a string
    // Of a number: its parsed value as the library prints it.
    std::string number_text() const;

    // Of an array or object: whether it has no elements or members.
    bool empty() const;
    // The value of the last member named `key` (the library keeps the last
    // of a repeated name); none when absent or not an object.
    JsonNode find(std::string_view key) const;
    // How many members of an object are named `key` (a reader that refuses
    // a repeated name asks); 0 when not an object.
    std::size_t count(std::string_view key) const;
    // Of two strings (or names): the order of their decoded texts, byte by
    // byte, found without decoding either.
    int compare_text(JsonNode other) const;
    // The elements of an array, walked in place.
    class Elements;
    Elements elements() const;
    // The members of an object as the library holds them, walked in place:
    // each name at its first place, with the value of its last, the name
    // given as a node (its str() decodes it). An object whose names are all
    // distinct is walked with nothing held; one that repeats a name holds
    // 8 bytes per distinct name while it is walked.
    struct Member;
    class Members;
    Members members() const;
    // The same members,
    // without copying a name: the names are told apart by sorting 4 bytes a
    // member, so a walk down a deep nesting of wide objects holds little per
    // level. `keep`, when given, is asked once per distinct name and the
    // names it refuses are left out. Returns how many distinct names are
    // kept; `out` is filled only when that is at most `limit`.
    std::size_t unique_members(std::size_t limit, std::vector<Member>& out,
                               const std::function<bool(JsonNode name)>& keep = {}) const;

    // The value laid out as json_compact (indent 0) or json_pretty (indent
    // 2) lays out the library's tree of the same text, byte for byte, handed
    // to `emit` in pieces of about kJsonChunkBytes.
    Status write_chunks(int indent, const std::function<Status(std::string_view)>& emit) const;
    std::string dump(int indent) const;

private:
    friend class JsonView;
    JsonNode(const JsonView* view, std::uint32_t index) : view_(view), index_(index) {}
    std::uint32_t kind() const;
    std::string_view token() const;
    std::uint32_t after() const;  // the index past this value's entries
    // Each distinct kept name's first place (high half) and last place,
    // ordered by first place, filled only when at most `limit` are kept;
    // returns how many are kept.
    std::size_t member_places(std::size_t limit, std::vector<std::uint64_t>& places,
                              const std::function<bool(JsonNode name)>& keep) const;
    // Of an object of a few members: whether a name repeats.
    bool few_names_repeat() const;

    const JsonView* view_ = nullptr;
    std::uint32_t index_ = 0;
};

struct JsonNode::Member {
    JsonNode name;
    JsonNode value;
};

class JsonNode::Elements {
public:
    class iterator {
    public:
        JsonNode operator*() const { return JsonNode(view_, index_); }
        iterator& operator++() {
            index_ = JsonNode(view_, index_).after();
            return *this;
        }
        bool operator!=(const iterator& o) const { return index_ != o.index_; }

    private:
        friend class Elements;
        iterator(const JsonView* view, std::uint32_t index) : view_(view), index_(index) {}
        const JsonView* view_;
        std::uint32_t index_;
    };
    iterator begin() const { return {view_, begin_}; }
    iterator end() const { return {view_, end_}; }

private:
    friend class JsonNode;
    Elements(const JsonView* view, std::uint32_t begin, std::uint32_t end) : view_(view), begin_(begin), end_(end) {}
    const JsonView* view_;
    std::uint32_t begin_;
    std::uint32_t end_;
};

class JsonNode::Members {
public:
    // Walks the entries themselves, or, when a name repeats, the places of
    // the distinct names.
    class iterator {
    public:
        Member operator*() const {
            if (place_ == nullptr) return Member{JsonNode(view_, index_), JsonNode(view_, index_ + 1)};
            return Member{JsonNode(view_, static_cast<std::uint32_t>(*place_ >> 32)),
                          JsonNode(view_, static_cast<std::uint32_t>(*place_) + 1)};
        }
        iterator& operator++() {
            if (place_ == nullptr) {
                index_ = JsonNode(view_, index_ + 1).after();
            } else {
                ++place_;
            }
            return *this;
        }
        bool operator!=(const iterator& o) const { return index_ != o.index_ || place_ != o.place_; }

    private:
        friend class Members;
        iterator(const JsonView* view, std::uint32_t index, const std::uint64_t* place)
            : view_(view), index_(index), place_(place) {}
        const JsonView* view_;
        std::uint32_t index_;
        const std::uint64_t* place_;
    };
    iterator begin() const {
        return places_.empty() ? iterator(view_, begin_, nullptr) : iterator(view_, 0, places_.data());
    }
    iterator end() const {
        return places_.empty() ? iterator(view_, end_, nullptr) : iterator(view_, 0, places_.data() + places_.size());
    }

private:
    friend class JsonNode;
    Members(const JsonView* view, std::uint32_t begin, std::uint32_t end, std::vector<std::uint64_t> places)
        : view_(view), begin_(begin), end_(end), places_(std::move(places)) {}
    const JsonView* view_;
    std::uint32_t begin_;
    std::uint32_t end_;
    std::vector<std::uint64_t> places_;
};

class JsonView {
public:
    // Reads `text` (moved in and kept); on a text parse_json refuses, its
    // error.
    static Result<JsonView> parse(std::string text);

    JsonNode root() const { return JsonNode(this, 0); }

    JsonView(JsonView&&) = default;
    JsonView& operator=(JsonView&&) = default;

private:
    friend class JsonNode;
    JsonView() = default;
    std::string text_;
    std::vector<std::uint64_t> entries_;
};

// A reply object read member by member, with the words users see:
//   missing field `storageKey`
//   duplicate field `ok`
//   invalid type: string "yes", expected a boolean
//   invalid value: integer `-1`, expected u32
// Members with other names are passed over whatever their value; a string
// of the reply quoted in an error is bounded and its credentials taken out.
class JsonObjectReader {
public:
    // Fails unless the text is one JSON object ("invalid type: sequence,
    // expected a map"), with the JSON reader's own words where it is not JSON.
    static Result<JsonObjectReader> parse(std::string text);

    // Required members.
    Result<bool> get_bool(std::string_view name) const;
    Result<std::uint32_t> get_u32(std::string_view name) const;
    Result<std::string> get_string(std::string_view name) const;

    // Optional members: absent and null both give nullopt.
    Result<std::optional<bool>> get_optional_bool(std::string_view name) const;
    Result<std::optional<std::string>> get_optional_string(std::string_view name) const;

private:
    explicit JsonObjectReader(JsonView view) : view_(std::move(view)) {}
    // The member, none when absent; fails when the name is repeated.
    Result<JsonNode> find(std::string_view name) const;

    JsonView view_;
};

}  // namespace velmora
