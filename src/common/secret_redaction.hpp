#pragma once
// Credentials the process holds, kept in one place so that a service that
// quotes one back (in an error body, a validation message) never has it
// carried on: to a terminal, a log file, or another service.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace velmora {

// What stands where a credential stood.
inline constexpr std::string_view kRedacted = "<redacted>";

// Below this length a credential is matched only where it stands as a word
// of its own: a short key such as "k" occurs inside ordinary words by
// chance. From this length on it is matched wherever it occurs, glued to
// other text or not, since that is then the key itself leaking.
inline constexpr std::size_t kSecretMatchedInsideWords = 8;

// Adds a credential of this process (an empty one is ignored). Every later
// redact_secrets call removes it.
void remember_secret(std::string_view secret);

// `text` with each occurrence of the given credentials replaced by
// "<redacted>", longest credential first. A credential shorter than
// kSecretMatchedInsideWords counts only where neither neighbour is an ASCII
// letter or digit or a byte of a non-ASCII character.
std::string redact_secrets_in(std::string_view text, std::span<const std::string> secrets);

// redact_secrets_in with every credential remembered so far.
std::string redact_secrets(std::string_view text);

// True once a credential was remembered: callers on a hot path skip the
// redaction until then.
bool any_secret_remembered();

// redact_secrets applied to every string of a JSON document, at any depth.
void redact_secrets_in_json(nlohmann::ordered_json& value);

}  // namespace velmora
