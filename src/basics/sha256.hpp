#pragma once
// SHA-256 over pieces of bytes, with the lower-case hexadecimal digest.

#include <memory>
#include <string>
#include <string_view>

namespace velmora {

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    Sha256& update(std::string_view bytes);
    // 64 lower-case hex digits; the object is spent afterwards.
    std::string hex_digest();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

std::string sha256_hex(std::string_view bytes);

}  // namespace velmora
