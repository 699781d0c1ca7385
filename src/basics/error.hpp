#pragma once
// The one error type of the program. An error is either a plain message
// (the usual case: "Failed to read diff file x: cause") or an operating-system
// error, which keeps its errno for callers that tell causes apart; every form
// of an error reads in words (see basics/file_error.hpp for file errors).

#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace velmora {

class Error {
public:
    // An error built from a readable message.
    static Error msg(std::string message);
    // A name below a folder refused because another user put it there
    // ("{path}: owned by another user (uid N)"): a caller that words its
    // other failures in its own terms passes this one on as it stands.
    static Error another_users(std::string message);
    // An operating-system error from an errno value.
    static Error os(int code);
    // errno as it stands right now.
    static Error last_os();

    // "context: cause": a new message error naming what failed in front of
    // this error's display form. The result is a plain message error.
    Error context(std::string_view what) const;

    // The plain message: used inside other messages and in log lines.
    // Operating-system errors read "<system text> (os error N)".
    std::string display() const;
    // The form the final "Error: " report prints: the display form quoted,
    // with backslash, double quote and control characters escaped, so that
    // every report is one line of words, an operating-system error's too.
    std::string debug() const;

    bool is_os() const { return os_code_.has_value(); }
    std::optional<int> os_code() const { return os_code_; }
    bool is_another_users() const { return another_users_; }

private:
    std::string message_;
    std::optional<int> os_code_;
    bool another_users_ = false;
};

// Quotes a text the way the debug form does: backslash, double quote and
// control characters escaped, other non-printable characters as \u{hex}.
std::string quote_debug(std::string_view text);

}  // namespace velmora
