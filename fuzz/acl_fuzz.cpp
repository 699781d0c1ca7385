// The bytes of a file's ACL as the kernel hands them over: the same input
// read as a POSIX access ACL and as an NFSv4 ACL, judged for a user whose
// number and login the input's last bytes give, apart from the ACL (its
// login length, then its number and login before it). Whatever the bytes,
// each reading ends and takes only lengths an ACL of its kind can have; an
// ACL taken answers as its entries taken one at a time answer together
// (each with the mask entries, for POSIX); and an NFSv4 entry that names
// the user answers alike whether it names them by login, login@domain or
// number.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "files/others_write.hpp"

namespace {

using velmora::AclWriters;

struct AclFuzzInput {
    std::string_view acl;
    uid_t user = 0;
    std::string_view login;
};

// ... ACL | login | uid (4 bytes, little-endian) | login length (1 byte, mod 16).
// A login never holds '@': what follows it would be a domain.
AclFuzzInput split_acl_fuzz_input(std::string_view in) {
    AclFuzzInput out;
    out.acl = in;
    if (in.size() < 5) return out;
    const auto byte = [&](std::size_t at) { return std::uint32_t(std::uint8_t(in[at])); };
    const std::size_t uid_at = in.size() - 5;
    const std::size_t length = std::min<std::size_t>(byte(in.size() - 1) % 16, uid_at);
    out.user = uid_t(byte(uid_at) | byte(uid_at + 1) << 8 | byte(uid_at + 2) << 16 | byte(uid_at + 3) << 24);
    out.login = in.substr(uid_at - length, length);
    out.login = out.login.substr(0, out.login.find('@'));
    out.acl = in.substr(0, uid_at - length);
    return out;
}

bool same_acl_writers(const AclWriters& a, const AclWriters& b) {
    return a.others == b.others && a.owning_group == b.owning_group;
}

void add_acl_writers(AclWriters& all, const AclWriters& one) {
    all.others = all.others || one.others;
    all.owning_group = all.owning_group || one.owning_group;
}

std::uint32_t acl_be32(std::string_view p) {
    return std::uint32_t(std::uint8_t(p[0])) << 24 | std::uint32_t(std::uint8_t(p[1])) << 16 |
           std::uint32_t(std::uint8_t(p[2])) << 8 | std::uint32_t(std::uint8_t(p[3]));
}

void put_acl_be32(std::string& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(char((v >> shift) & 0xff));
}

// An NFSv4 ACL of the one entry given.
std::string nfs4_acl_of(std::string_view head, std::string_view who) {
    std::string out;
    put_acl_be32(out, 1);
    out.append(head.substr(0, 12));
    put_acl_be32(out, std::uint32_t(who.size()));
    out.append(who);
    out.append((4 - who.size() % 4) % 4, '\0');
    return out;
}

// The POSIX ACL taken, entry by entry: each alone with every mask entry.
void check_posix_entries(const AclFuzzInput& in, const AclWriters& whole) {
    constexpr char kMaskTag[2] = {0x10, 0x00};
    std::string masks;
    for (std::size_t at = 4; at < in.acl.size(); at += 8)
        if (in.acl.substr(at, 2) == std::string_view(kMaskTag, 2)) masks.append(in.acl.substr(at, 8));
    AclWriters all;
    for (std::size_t at = 4; at < in.acl.size(); at += 8) {
        std::string one(in.acl.substr(0, 4));
        one.append(in.acl.substr(at, 8));
        one.append(masks);
        const auto alone = velmora::posix_acl_writers(one, in.user);
        if (!alone) __builtin_trap();
        add_acl_writers(all, *alone);
    }
    if (!same_acl_writers(whole, all)) __builtin_trap();
}

// The NFSv4 ACL taken, entry by entry; an entry naming the user, in each
// of the forms that name them.
void check_nfs4_entries(const AclFuzzInput& in, const AclWriters& whole) {
    const std::string number = std::to_string(in.user);
    AclWriters all;
    std::size_t at = 4;
    for (std::uint32_t i = 0, count = acl_be32(in.acl); i < count; ++i) {
        const std::string_view head = in.acl.substr(at, 12);
        const std::size_t length = acl_be32(in.acl.substr(at + 12));
        const std::string_view who = in.acl.substr(at + 16, length);
        at += 16 + ((length + 3) & ~std::size_t(3));
        const auto alone = velmora::nfs4_acl_writers(nfs4_acl_of(head, who), in.user, in.login);
        if (!alone) __builtin_trap();
        add_acl_writers(all, *alone);
        // OWNER@ and GROUP@ name no user, whatever the login.
        if (who == "OWNER@" || who == "GROUP@") continue;
        const bool by_login = !in.login.empty() && who.substr(0, who.find('@')) == in.login;
        if (!by_login && who != number) continue;
        for (const std::string& form : {number, std::string(in.login), std::string(in.login) + "@example.org"}) {
            if (form.empty() || form.front() == '@') continue;
            const auto named = velmora::nfs4_acl_writers(nfs4_acl_of(head, form), in.user, in.login);
            if (!named || !same_acl_writers(*alone, *named)) __builtin_trap();
        }
    }
    if (!same_acl_writers(whole, all)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const AclFuzzInput in = split_acl_fuzz_input(std::string_view(reinterpret_cast<const char*>(data), size));
    const std::size_t n = in.acl.size();
    if (const auto posix = velmora::posix_acl_writers(in.acl, in.user)) {
        if (n < 4 || (n - 4) % 8 != 0) __builtin_trap();
        check_posix_entries(in, *posix);
    }
    if (const auto nfs4 = velmora::nfs4_acl_writers(in.acl, in.user, in.login)) {
        if (n < 4 || n % 4 != 0) __builtin_trap();
        check_nfs4_entries(in, *nfs4);
    }
    return 0;
}
