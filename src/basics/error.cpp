/*
 * Builds errors and puts them into words. Of the factories, os() is the one that stores an errno,
 * which display() then appends in parentheses. context() and debug() both take their text from
 * display(), so the number survives as words in either. quote_debug() decodes its input scalar by
 * scalar and lets printable() choose between the character itself and a hex escape.
 */
#include "basics/error.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "basics/text.hpp"
#include "basics/visible_text.hpp"

namespace velmora {

Error Error::msg(std::string message) {
    Error e;
    e.message_ = std::move(message);
    return e;
}

Error Error::another_users(std::string message) {
    Error e = msg(std::move(message));
    e.another_users_ = true;
    return e;
}

Error Error::os(int code) {
    Error e;
    // strerror_r (GNU form) may return a static string instead of filling buf.
    char buf[256];
    const char* text = strerror_r(code, buf, sizeof buf);
    e.message_ = text ? text : "Unknown error";
    e.os_code_ = code;
    return e;
}

// Call this before anything else can overwrite errno.
Error Error::last_os() { return os(errno); }

// The result is built by msg(), so it carries neither the errno nor the another-user mark of this
// error; a caller that needs them asks first.
Error Error::context(std::string_view what) const {
    std::string m;
    // The 16 covers " (os error " and ")", 12 characters together, plus an errno of four digits.
    m.reserve(what.size() + 2 + message_.size() + 16);
    m.append(what);
    m.append(": ");
    m.append(display());
    return msg(std::move(m));
}

std::string Error::display() const {
    if (!os_code_) return message_;
    return message_ + " (os error " + std::to_string(*os_code_) + ")";
}

// Words for every kind of error: an operating-system error reads as its
// display form, quoted like a message, never as a structure.
std::string Error::debug() const { return quote_debug(display()); }

namespace {

bool printable(char32_t cp) {
    if (cp < 0x20 || cp == 0x7f) return false;
    if (cp >= 0x80 && cp < 0xa0) return false;  // C1 controls
    if (is_hidden_scalar(cp)) return false;     // the one table of visible_text
    // Wider than the hidden table, which leaves out U+2065 and U+206A to U+206F.
    if (cp >= 0x2060 && cp <= 0x206f) return false;
    if (cp >= 0xfff9 && cp <= 0xfffb) return false;
    if (cp >= 0xe000 && cp <= 0xf8ff) return false;  // private use
    return true;
}

}  // namespace

std::string quote_debug(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    size_t i = 0;
    while (i < text.size()) {
        char32_t cp = next_utf8_scalar(text, i);
        switch (cp) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case 0: out += "\\0"; break;
            default:
                if (printable(cp)) {
                    append_utf8(out, cp);
                } else {
                    char buf[16];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
                    out += buf;
                }
        }
    }
    out += '"';
    return out;
}

}  // namespace velmora
