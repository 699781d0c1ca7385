#pragma once
// A strict JSON reader that hands over one token at a time and builds
// nothing: it accepts exactly the texts the JSON library's parser accepts
// (a UTF-8 byte order mark first, then one value and white space), and says
// where each token lies in the input. A string is kept only when the caller
// asks, and then only up to the length it names; otherwise it is checked
// and dropped as it is read, so a member of any length costs nothing to
// pass over. The input comes in pieces of any size.
//
// A NUL byte is refused wherever it stands, as parse_json refuses it. It
// does not word failures: the caller asks json_refusal for the library's
// words, over the same bytes, when a reading fails.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

class JsonPull {
public:
    // The next piece of the input; empty at its end. A piece stays valid
    // until the next call.
    using Fill = std::function<std::string_view()>;

    enum class Event {
        BeginObject,
        EndObject,
        BeginArray,
        EndArray,
        Key,
        String,
        Number,
        True,
        False,
        Null,
        End,       // the value is complete and nothing but white space follows
        Invalid,   // not JSON: the library's parser says why
        TooDeep,   // an array or object opens deeper than the depth given
        TooLong,   // a number longer than the length given
    };

    JsonPull(Fill fill, std::size_t max_depth, std::size_t max_number_bytes);
    // The whole input at once; it must outlive the reader.
    JsonPull(std::string_view whole, std::size_t max_depth, std::size_t max_number_bytes);

    Event next();

    // Keep the decoded text of the next string or key, at most `cap` bytes
    // of it (cut() says whether there was more); without it the next one
    // is dropped as it is read.
    void keep_next_string(std::size_t cap) { keep_cap_ = cap; }

    // The decoded text of a kept string or key, or the text of a number.
    const std::string& text() const { return text_; }
    bool cut() const { return cut_; }
    // Where the last event's token begins and ends in the input.
    std::uint64_t start() const { return start_; }
    std::uint64_t end() const { return offset_ + std::uint64_t(at_ - piece_); }
    // The arrays and objects open after the last event.
    std::size_t depth() const { return depth_; }

private:
    enum class Expect { Value, ValueOrClose, Key, KeyOrClose, Colon, CommaOrClose, Done };

    int peek() {
        if (at_ == stop_ && !refill()) return -1;
        return static_cast<unsigned char>(*at_);
    }
    int take() {
        const int c = peek();
        if (c >= 0) ++at_;
        return c;
    }
    bool refill();
    void keep_byte(char c);
    void keep_bytes(const char* from, std::size_t n);
    void keep_scalar(std::uint32_t cp);

    Event value(int c);
    Event after_value(Event e);
    bool string_body();
    bool escape();
    int hex4();
    bool utf8_tail(int lead);
    Event number();
    bool literal(const char* rest);
    void enter(bool object);
    void leave();
    bool in_object() const { return (open_bits_ & 1) != 0; }

    Fill fill_;
    std::size_t max_depth_;
    std::size_t max_number_;
    const char* piece_ = nullptr;  // the piece being read
    const char* at_ = nullptr;
    const char* stop_ = nullptr;
    std::uint64_t offset_ = 0;  // of the piece's first byte
    bool ended_ = false;
    bool started_ = false;
    std::uint64_t start_ = 0;
    Expect expect_ = Expect::Value;
    // The open arrays and objects, a bit each (1 for an object): the
    // innermost 64 in open_bits_, innermost lowest, the outer ones in
    // words of 64 kept in outer_bits_. A reply nested a few levels deep
    // needs no room of its own.
    std::size_t depth_ = 0;
    std::uint64_t open_bits_ = 0;
    std::vector<std::uint64_t> outer_bits_;
    std::size_t keep_cap_ = 0;  // for the next string
    std::size_t cap_ = 0;       // of the string being read
    bool keeping_ = false;
    std::string text_;
    bool cut_ = false;
};

}  // namespace velmora
