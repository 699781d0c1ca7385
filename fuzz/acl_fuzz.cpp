// The bytes of a file's ACL as the kernel hands them over: the same input
// read as a POSIX access ACL and as an NFSv4 ACL, judged for a user whose
// number and login come from its first bytes. Whatever the bytes, each
// reading ends, answers the same twice, and takes only lengths an ACL of
// its kind can have.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "files/others_write.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velmora;
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    const uid_t user = size > 0 ? uid_t(data[0]) : 0;
    const std::string_view login = in.substr(0, size > 1 ? data[1] % 8 : 0);
    const auto same = [](const Result<AclWriters>& a, const Result<AclWriters>& b) {
        if (a.ok() != b.ok()) return false;
        return !a.ok() || (a->others == b->others && a->owning_group == b->owning_group);
    };
    const auto posix = posix_acl_writers(in, user);
    if (!same(posix, posix_acl_writers(in, user))) __builtin_trap();
    if (posix && (size < 4 || (size - 4) % 8 != 0)) __builtin_trap();
    const auto nfs4 = nfs4_acl_writers(in, user, login);
    if (!same(nfs4, nfs4_acl_writers(in, user, login))) __builtin_trap();
    if (nfs4 && (size < 4 || size % 4 != 0)) __builtin_trap();
    return 0;
}
