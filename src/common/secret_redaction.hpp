#pragma once
// Credentials the process holds, kept in one place so that a service that
// quotes one back (in an error body, a validation message) never has it
// carried on: to a terminal, a log file, or another service.
//
// Only text that came from outside is scrubbed, once, where it comes in: a
// reply body, a service's error message, a library's error text that quotes
// a request, as it becomes part of an error, a log field or an event. What
// the program builds from the user's data (names, configs, bodies, files)
// is never passed through here: a run named like a key keeps its name.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace velmora {

// What stands where a credential stood.
inline constexpr std::string_view kRedacted = "<redacted>";

// Below this length a credential is matched only where it stands as a word
// of its own: a short key such as "k" occurs inside ordinary words by
// chance. From this length on it is matched wherever it occurs, glued to
// other text or not, since that is then the key itself leaking.
inline constexpr std::size_t kSecretMatchedInsideWords = 8;

// Adds a credential of this process (an empty one is ignored), with its
// base64 forms (standard and URL-safe alphabets, padded or not): every later
// redact_outside_text call removes it.
void remember_secret(std::string_view secret);

// `text` with each occurrence of the given credentials, and of their base64
// forms, replaced by "<redacted>", longest credential first. A service may
// quote a credential encoded, so each is found also where any of its
// characters stands percent-encoded (either case of hex digits; "+" for a
// space), JSON-escaped (`\/`, `\"`, `\n` and the like, `\u00xx` in either
// case, a surrogate pair beyond the first plane) or mixed. A credential
// shorter than kSecretMatchedInsideWords counts only where neither
// neighbour (read through such an escape) is an ASCII letter or digit or a
// non-ASCII character.
std::string redact_secrets_in(std::string_view text, std::span<const std::string> secrets);

// redact_secrets_in with every credential remembered so far: the one call
// for text from outside the process.
std::string redact_outside_text(std::string_view text);

}  // namespace velmora
