/*
 * Reads JSON text and hands it out as one event per call of next(), without building a tree.
 * expect_ holds what the grammar allows next, so a call resumes where the last one stopped, and
 * the kind of each open container is kept as a single bit. The bytes come from one whole text or
 * piece by piece from fill_, with refill() moving on when a piece is used up. Strings and numbers
 * are checked to their end but kept in text_ only up to a limit, and each new one overwrites the
 * last.
 */
#include "json/json_pull.hpp"

#include <algorithm>
#include <utility>

namespace velmora {

JsonPull::JsonPull(Fill fill, std::size_t max_depth, std::size_t max_number_bytes)
    : fill_(std::move(fill)), max_depth_(max_depth), max_number_(max_number_bytes) {}

// The whole text is the one piece there is: nothing is left to fill.
JsonPull::JsonPull(std::string_view whole, std::size_t max_depth, std::size_t max_number_bytes)
    : max_depth_(max_depth),
      max_number_(max_number_bytes),
      piece_(whole.data()),
      at_(whole.data()),
      stop_(whole.data() + whole.size()),
      ended_(true) {}

// Moves on to the next piece and returns false once the text is over. An empty piece is final:
// ended_ stops fill_ from being called again.
bool JsonPull::refill() {
    if (ended_) return false;
    // Counted before piece_ is replaced, since the length of the finished piece is lost
    // afterwards.
    offset_ += std::uint64_t(stop_ - piece_);
    for (;;) {
        const std::string_view next = fill_();
        if (next.empty()) {
            ended_ = true;
            // offset_ already covers the last piece, so piece_ moves up to stop_ to keep its bytes
            // from being counted twice.
            piece_ = at_ = stop_;
            return false;
        }
        // at_ walks over the supplied bytes themselves, not a copy, so they must stay in place
        // until fill_ is called again.
        piece_ = at_ = next.data();
        stop_ = next.data() + next.size();
        return true;
    }
}

// The lowest bit of open_bits_ is the innermost container, 1 for an object. A word holds 64
// levels: opening level 65 first saves the full word in outer_bits_ and starts an empty one.
void JsonPull::enter(bool object) {
    if (depth_ != 0 && depth_ % 64 == 0) {
        outer_bits_.push_back(open_bits_);
        open_bits_ = 0;
    }
    open_bits_ = (open_bits_ << 1) | (object ? 1 : 0);
    ++depth_;
}

void JsonPull::leave() {
    open_bits_ >>= 1;
    --depth_;
    // Mirrors enter(): going from level 65 back to 64 brings back the saved word. Depth 0 is left
    // out because nothing was saved for it.
    if (depth_ != 0 && depth_ % 64 == 0) {
        open_bits_ = outer_bits_.back();
        outer_bits_.pop_back();
    }
}

void JsonPull::keep_byte(char c) {
    if (!keeping_) return;
    if (text_.size() < cap_) {
        text_ += c;
    } else {
        cut_ = true;
    }
}

void JsonPull::keep_bytes(const char* from, std::size_t n) {
    if (!keeping_ || n == 0) return;
    // With a cap of 10 and 8 bytes held, room is 2: of 5 new bytes 2 are kept and cut_ is set. An
    // exact fit leaves cut_ alone.
    const std::size_t room = cap_ - std::min(cap_, text_.size());
    text_.append(from, std::min(room, n));
    if (n > room) cut_ = true;
}

void JsonPull::keep_scalar(std::uint32_t cp) {
    char bytes[4];
    std::size_t n;
    // Encodes the code point as UTF-8 by its size: U+00E9 takes the second branch and becomes C3
    // A9.
    if (cp < 0x80) {
        bytes[0] = char(cp);
        n = 1;
    } else if (cp < 0x800) {
        bytes[0] = char(0xC0 | (cp >> 6));
        bytes[1] = char(0x80 | (cp & 0x3F));
        n = 2;
    } else if (cp < 0x10000) {
        bytes[0] = char(0xE0 | (cp >> 12));
        bytes[1] = char(0x80 | ((cp >> 6) & 0x3F));
        bytes[2] = char(0x80 | (cp & 0x3F));
        n = 3;
    } else {
        bytes[0] = char(0xF0 | (cp >> 18));
        bytes[1] = char(0x80 | ((cp >> 12) & 0x3F));
        bytes[2] = char(0x80 | ((cp >> 6) & 0x3F));
        bytes[3] = char(0x80 | (cp & 0x3F));
        n = 4;
    }
    // A scalar is kept whole or not at all.
    if (keeping_ && text_.size() + n > cap_) {
        cut_ = true;
        return;
    }
    keep_bytes(bytes, n);
}

// A failure is not remembered in the state, so a caller must stop at Invalid instead of asking for
// more.
JsonPull::Event JsonPull::next() {
    if (!started_) {
        started_ = true;
        // A UTF-8 byte order mark is skipped, but only as the very first bytes; after white space
        // it is refused like any other stray byte.
        if (peek() == 0xEF) {
            ++at_;
            if (take() != 0xBB || take() != 0xBF) return Event::Invalid;
        }
    }
    for (;;) {
        int c = peek();
        while (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            ++at_;
            c = peek();
        }
        // Set again on each round, so that it marks the token itself and not the comma or colon
        // before it.
        start_ = end();
        switch (expect_) {
            case Expect::Done:
                if (c < 0) return Event::End;
                return Event::Invalid;
            // Holds only straight after '[', which lets "[]" through; a comma leads to
            // Expect::Value instead, so "[1,]" is refused.
            case Expect::ValueOrClose:
                if (c == ']') {
                    ++at_;
                    leave();
                    return after_value(Event::EndArray);
                }
                return value(c);
            case Expect::Value: return value(c);
            case Expect::KeyOrClose:
                if (c == '}') {
                    ++at_;
                    leave();
                    return after_value(Event::EndObject);
                }
                [[fallthrough]];
            case Expect::Key:
                if (c != '"') return Event::Invalid;
                ++at_;
                if (!string_body()) return Event::Invalid;
                expect_ = Expect::Colon;
                return Event::Key;
            case Expect::Colon:
                if (c != ':') return Event::Invalid;
                ++at_;
                expect_ = Expect::Value;
                continue;
            case Expect::CommaOrClose:
                if (c == ',') {
                    ++at_;
                    expect_ = in_object() ? Expect::Key : Expect::Value;
                    continue;
                }
                if (c == (in_object() ? '}' : ']')) {
                    ++at_;
                    // Read before leave(), which drops the bit that tells an object from an array.
                    const bool object = in_object();
                    leave();
                    return after_value(object ? Event::EndObject : Event::EndArray);
                }
                return Event::Invalid;
        }
    }
}

// Callers closing a container call leave() first, so depth_ is that of the parent, in which the
// closed container counts as one finished value.
JsonPull::Event JsonPull::after_value(Event e) {
    expect_ = depth_ == 0 ? Expect::Done : Expect::CommaOrClose;
    return e;
}

JsonPull::Event JsonPull::value(int c) {
    switch (c) {
        case '{':
        case '[':
            // Checked before the bracket is consumed or any state changes. With a limit of 2,
            // "[[[" gives two BeginArray events, then TooDeep.
            if (depth_ >= max_depth_) return Event::TooDeep;
            ++at_;
            enter(c == '{');
            expect_ = c == '{' ? Expect::KeyOrClose : Expect::ValueOrClose;
            return c == '{' ? Event::BeginObject : Event::BeginArray;
        case '"':
            ++at_;
            if (!string_body()) return Event::Invalid;
            return after_value(Event::String);
        case 't': return literal("true") ? after_value(Event::True) : Event::Invalid;
        case 'f': return literal("false") ? after_value(Event::False) : Event::Invalid;
        case 'n': return literal("null") ? after_value(Event::Null) : Event::Invalid;
        default:
            if (c == '-' || (c >= '0' && c <= '9')) {
                const Event e = number();
                return e == Event::Number ? after_value(e) : e;
            }
            return Event::Invalid;
    }
}

// Does not look past the word: "truex" gives True here, and the next call refuses the 'x'.
bool JsonPull::literal(const char* word) {
    for (const char* p = word; *p != '\0'; ++p) {
        if (take() != static_cast<unsigned char>(*p)) return false;
    }
    return true;
}

// Follows the JSON grammar to the end of the number even when text_ is full; excess digits only
// set too_long, which also takes precedence over Invalid.
JsonPull::Event JsonPull::number() {
    text_.clear();
    cut_ = false;
    bool too_long = false;
    auto add = [&](int c) {
        ++at_;
        if (text_.size() < max_number_) {
            text_ += char(c);
        } else {
            too_long = true;
        }
    };
    auto digits = [&]() {
        int c = peek();
        if (c < '0' || c > '9') return false;
        while (c >= '0' && c <= '9') {
            add(c);
            c = peek();
        }
        return true;
    };
    int c = peek();
    if (c == '-') {
        add(c);
        c = peek();
    }
    // A leading zero stands alone: "01" yields the number 0, and the '1' is refused by the next
    // call.
    if (c == '0') {
        add(c);
    } else if (!digits()) {
        return too_long ? Event::TooLong : Event::Invalid;
    }
    c = peek();
    if (c == '.') {
        add(c);
        if (!digits()) return too_long ? Event::TooLong : Event::Invalid;
        c = peek();
    }
    if (c == 'e' || c == 'E') {
        add(c);
        c = peek();
        if (c == '+' || c == '-') add(c);
        if (!digits()) return too_long ? Event::TooLong : Event::Invalid;
    }
    return too_long ? Event::TooLong : Event::Number;
}

// Four hex digits as a number, or -1 at anything else: "00e9" gives 14 * 16 + 9 = 233.
int JsonPull::hex4() {
    int v = 0;
    for (int i = 0; i < 4; ++i) {
        const int c = take();
        int d;
        if (c >= '0' && c <= '9') {
            d = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            d = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            d = c - 'A' + 10;
        } else {
            return -1;
        }
        v = v * 16 + d;
    }
    return v;
}

bool JsonPull::escape() {
    const int c = take();
    switch (c) {
        case '"': keep_byte('"'); return true;
        case '\\': keep_byte('\\'); return true;
        case '/': keep_byte('/'); return true;
        case 'b': keep_byte('\b'); return true;
        case 'f': keep_byte('\f'); return true;
        case 'n': keep_byte('\n'); return true;
        case 'r': keep_byte('\r'); return true;
        case 't': keep_byte('\t'); return true;
        case 'u': {
            const int unit = hex4();
            if (unit < 0) return false;
            // A low surrogate is valid only behind a high one, which the next branch reads as a
            // pair.
            if (unit >= 0xDC00 && unit <= 0xDFFF) return false;
            if (unit >= 0xD800 && unit <= 0xDBFF) {
                if (take() != '\\' || take() != 'u') return false;
                const int low = hex4();
                // The lower bound also catches the -1 of a failed hex4().
                if (low < 0xDC00 || low > 0xDFFF) return false;
                // Each half carries 10 bits: for D83D and DE00 this is 0x10000 + 0xF400 + 0x200 =
                // 0x1F600.
                keep_scalar(0x10000u + ((std::uint32_t(unit) - 0xD800u) << 10) + (std::uint32_t(low) - 0xDC00u));
                return true;
            }
            keep_scalar(std::uint32_t(unit));
            return true;
        }
        default: return false;
    }
}

bool JsonPull::utf8_tail(int lead) {
    // The ranges of well-formed UTF-8 after each lead byte.
    int low = 0x80, high = 0xBF, tail;
    if (lead >= 0xC2 && lead <= 0xDF) {
        tail = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        tail = 2;
        // Only the first byte after the lead has a narrower range. E0 and F0 raise the lower bound
        // against overlong forms; ED lowers the upper one against surrogates, and F4 against
        // values above U+10FFFF.
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        tail = 3;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return false;
    }
    char bytes[4] = {char(lead)};
    for (int i = 1; i <= tail; ++i) {
        const int c = take();
        if (c < low || c > high) return false;
        bytes[i] = char(c);
        low = 0x80;
        high = 0xBF;
    }
    // Kept whole or dropped whole, so that the cap never leaves half a character in text_.
    if (keeping_ && text_.size() + std::size_t(tail) + 1 > cap_) {
        cut_ = true;
    } else {
        keep_bytes(bytes, std::size_t(tail) + 1);
    }
    return true;
}

// Reads from behind the opening quote through the closing one.
bool JsonPull::string_body() {
    text_.clear();
    cut_ = false;
    // The cap serves one string or key and is then reset to 0, so it has to be set anew before
    // each one wanted. Without it the string is still checked, but text_ stays empty and cut_
    // false.
    cap_ = keep_cap_;
    keeping_ = cap_ > 0;
    keep_cap_ = 0;
    for (;;) {
        if (at_ == stop_ && !refill()) return false;
        // The plain bytes of the piece at once.
        const char* plain = at_;
        while (plain != stop_) {
            const auto b = static_cast<unsigned char>(*plain);
            if (b < 0x20 || b == '"' || b == '\\' || b >= 0x80) break;
            ++plain;
        }
        keep_bytes(at_, std::size_t(plain - at_));
        at_ = plain;
        // The piece ran out inside the string: go round to refill() before looking at another
        // byte.
        if (at_ == stop_) continue;
        const int c = take();
        if (c == '"') return true;
        if (c == '\\') {
            if (!escape()) return false;
        } else if (c < 0x20 || !utf8_tail(c)) {
            return false;
        }
    }
}

}  // namespace velmora
