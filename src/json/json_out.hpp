#pragma once
// The one sink of the JSON writers (the library's tree and the in-place
// view): a text kept whole, or handed on in chunks as it grows.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "basics/result.hpp"

namespace velmora {

// About how much of a JSON text write_json_chunks holds before it hands
// the text on.
inline constexpr std::size_t kJsonChunkBytes = 64 * 1024;

// Where the writer's pieces go: a text kept whole, or one handed on in
// chunks as it grows (write_json_chunks). Every piece is appended here; a
// spill is checked between values and after each buffer of a string, so
// that what is held stays within a chunk and the widest single piece.
class JsonOut {
public:
    using Emit = std::function<Status(std::string_view)>;
    explicit JsonOut(std::string& text, const Emit* emit = nullptr) : text_(text), emit_(emit) {}

    void append(const char* begin, const char* end) {
        text_.append(begin, end);
        spill_if_full();
    }
    JsonOut& operator+=(char c) {
        text_ += c;
        return *this;
    }
    JsonOut& operator+=(std::string_view piece) {
        text_ += piece;
        return *this;
    }
    void pad(std::size_t spaces) {
        text_.append(spaces, ' ');
        spill_if_full();
    }
    // The text held, for a writer that appends to it directly.
    std::string& text() { return text_; }
    void spill_if_full() {
        if (emit_ != nullptr && text_.size() >= kJsonChunkBytes) spill();
    }
    // Hands on what is held; after a failed hand-over nothing more is.
    void spill() {
        if (status_ && !text_.empty()) status_ = (*emit_)(text_);
        text_.clear();
    }
    bool stopped() const { return !status_.ok(); }
    Status status() const { return status_; }

private:
    std::string& text_;
    const Emit* emit_;
    Status status_ = ok_status();
};

// Appends a JSON string literal as append_json_string writes it, handing
// on what is held after each buffer of it: a long string goes on in
// pieces, never held whole in its escaped form.
void write_json_string(JsonOut& out, std::string_view text);

}  // namespace velmora
