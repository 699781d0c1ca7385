/*
 * One set insertion both records a token's digest and tells whether it was new.
 */
#include "net/seen_tokens.hpp"

#include "basics/sha256.hpp"

namespace velmora {

bool SeenTokens::first_time(std::string_view token) { return digests_.insert(sha256_hex(token)).second; }

}  // namespace velmora
