#pragma once
// The continuation tokens and cursors a paginated listing has been handed,
// remembered by their SHA-256 digest: a service that gives a new token of
// megabytes with every page costs the listing 64 bytes a page, not the
// token, and a cycle of any length is still seen when it closes.

#include <cstddef>
#include <set>
#include <string>
#include <string_view>

namespace velmora {

// The longest token or cursor a listing takes; a longer one fails the reply
// that carries it as malformed. Real ones are a few hundred bytes.
inline constexpr std::size_t kMaxPageTokenBytes = 64 * 1024;

class SeenTokens {
public:
    // True the first time `token` is offered, false when it came before.
    bool first_time(std::string_view token);

private:
    std::set<std::string> digests_;
};

}  // namespace velmora
