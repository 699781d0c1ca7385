// Feeds a credential and a text from outside to the redaction, which reads
// the text through its percent, JSON and form escapes: whatever the bytes,
// it ends, an empty credential changes nothing, and a long credential
// (one that cannot hide inside the marker put in its place) never
// survives as itself.
//
// Input: one byte giving the credential's length (mod 32), the credential,
// then the text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/secret_redaction.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::size_t n = std::min<std::size_t>(data[0] % 32, bytes.size());
    const std::string secret(bytes.substr(0, n));
    const std::string_view text = bytes.substr(n);
    const std::string secrets[] = {secret};
    const std::string out = velmora::redact_secrets_in(text, secrets);
    if (secret.empty() && out != text) std::abort();
    const bool marks_safe = secret.find_first_of("<>") == std::string::npos;
    if (secret.size() >= velmora::kSecretMatchedInsideWords && marks_safe && out.find(secret) != std::string::npos)
        std::abort();
    return 0;
}
