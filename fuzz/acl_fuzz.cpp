// The bytes of a file's ACL as the kernel hands them over: the same input
// read as a POSIX access ACL and as an NFSv4 ACL, judged for a user whose
// number and login the input's last bytes give, apart from the ACL (its
// login length, then its number and login before it). Whatever the bytes,
// each reading ends and takes only lengths an ACL of its kind can have; an
// ACL taken answers as its entries taken one at a time answer together
// (each with the mask entries, for POSIX); and an NFSv4 entry that names
// the user answers alike whether it names them by login, login at the
// machine's domain or number.
//
// The same bytes also pick entries from tables whose verdicts are known
// (each byte a row, its high bits what the verdict does not depend on):
// the ACL built of them must answer as the rows say together. And they are
// read as an idmapd.conf text, whose domain is a trimmed line's value.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "files/others_write.hpp"

namespace {

using velmora::AclWriters;

// The machine's NFSv4 domain the raw readings are judged under.
constexpr std::string_view kAclFuzzDomain = "example.org";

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
        const auto alone = velmora::nfs4_acl_writers(nfs4_acl_of(head, who), in.user, in.login, kAclFuzzDomain);
        if (!alone) __builtin_trap();
        add_acl_writers(all, *alone);
        // OWNER@ and GROUP@ name no user, whatever the login.
        if (who == "OWNER@" || who == "GROUP@") continue;
        const std::string login(in.login);
        const bool by_login = !login.empty() && (who == login || who == login + "@example.org");
        if (!by_login && who != number) continue;
        for (const std::string& form : {number, login, login + "@example.org", login + "@EXAMPLE.org"}) {
            if (form.empty() || form.front() == '@') continue;
            const auto named = velmora::nfs4_acl_writers(nfs4_acl_of(head, form), in.user, in.login, kAclFuzzDomain);
            if (!named || !same_acl_writers(*alone, *named)) __builtin_trap();
        }
    }
    if (!same_acl_writers(whole, all)) __builtin_trap();
}

// ---- ACLs built of entries whose verdict is known, for the user 4401
// "alice" of domain example.org.

constexpr uid_t kTableUser = 4401;
constexpr std::string_view kTableLogin = "alice";

struct KnownAce {
    std::uint32_t type;
    std::uint32_t flags;
    std::uint32_t access;
    std::string_view who;
    AclWriters verdict;
};

constexpr AclWriters kNobody{}, kOthers{.others = true}, kGroup{.owning_group = true};
constexpr std::uint32_t kAllowAce = 0, kDenyAce = 1, kAuditAce = 2;
constexpr std::uint32_t kInheritOnlyAce = 0x08, kGroupAce = 0x40;
constexpr std::uint32_t kWriteDataAce = 0x02, kAppendAce = 0x04, kWriteAclAce = 0x40000, kWriteOwnerAce = 0x80000;

constexpr KnownAce kKnownAces[] = {
    {kAllowAce, 0, kWriteDataAce, "OWNER@", kNobody},
    {kAllowAce, 0, kWriteDataAce, "GROUP@", kGroup},
    {kAllowAce, kGroupAce, kAppendAce, "GROUP@", kGroup},
    {kAllowAce, 0, kWriteDataAce, "EVERYONE@", kOthers},
    {kAllowAce, 0, kAppendAce, "AUTHENTICATED@", kOthers},
    {kAllowAce, 0, kWriteAclAce, "INTERACTIVE@", kOthers},
    {kAllowAce, 0, kWriteOwnerAce, "NETWORK@", kOthers},
    {kAllowAce, 0, kWriteDataAce, "alice@", kOthers},
    {kAllowAce, 0, kWriteDataAce, "alice", kNobody},
    {kAllowAce, 0, kAppendAce, "alice@example.org", kNobody},
    {kAllowAce, 0, kWriteDataAce, "alice@Example.ORG", kNobody},
    {kAllowAce, 0, kWriteDataAce, "alice@other.domain", kOthers},
    {kAllowAce, 0, kWriteDataAce, "4401", kNobody},
    {kAllowAce, 0, kWriteDataAce, "4401@example.org", kOthers},
    {kAllowAce, 0, kWriteDataAce, "4402", kOthers},
    {kAllowAce, 0, kWriteDataAce, "eve@example.org", kOthers},
    {kAllowAce, kGroupAce, kWriteDataAce, "alice", kOthers},
    {kAllowAce, kInheritOnlyAce, kWriteDataAce, "EVERYONE@", kNobody},
    {kDenyAce, 0, kWriteDataAce, "EVERYONE@", kNobody},
    {kAuditAce, 0, kWriteDataAce, "eve", kNobody},
    {kAllowAce, 0, 0x01 | 0x20000, "EVERYONE@", kNobody},
};

// Flags and access bits no verdict depends on: inheritance to what a
// folder holds (besides inherit-only), the inherited mark, read and
// execute.
constexpr std::uint32_t kIdleFlags[] = {0, 0x01, 0x02, 0x10};
constexpr std::uint32_t kIdleAccess[] = {0, 0x01, 0x20, 0x20000};

void check_known_nfs4(std::string_view picks) {
    std::string bytes;
    put_acl_be32(bytes, std::uint32_t(picks.size()));
    AclWriters want;
    for (const char pick : picks) {
        const std::uint8_t b = std::uint8_t(pick);
        const KnownAce& row = kKnownAces[(b & 0x1f) % std::size(kKnownAces)];
        put_acl_be32(bytes, row.type);
        put_acl_be32(bytes, row.flags | kIdleFlags[(b >> 5) & 3]);
        put_acl_be32(bytes, row.access | kIdleAccess[(b >> 7) * 2 + ((b >> 5) & 1)]);
        put_acl_be32(bytes, std::uint32_t(row.who.size()));
        bytes.append(row.who);
        bytes.append((4 - row.who.size() % 4) % 4, '\0');
        add_acl_writers(want, row.verdict);
    }
    const auto got = velmora::nfs4_acl_writers(bytes, kTableUser, kTableLogin, "example.org");
    if (!got || !same_acl_writers(*got, want)) __builtin_trap();
}

// POSIX entries and their verdict with the mask letting write through and
// with it holding write back.
struct KnownPosix {
    std::uint16_t tag;
    std::uint16_t perm;
    std::uint32_t id;
    AclWriters unmasked;
    AclWriters masked;
};

constexpr KnownPosix kKnownPosix[] = {
    {0x01, 6, 0xffffffff, kNobody, kNobody},  // the owner
    {0x02, 6, kTableUser, kNobody, kNobody},  // the user named
    {0x02, 2, 4402, kOthers, kNobody},        // another user
    {0x02, 5, 4402, kNobody, kNobody},
    {0x04, 6, 0xffffffff, kGroup, kNobody},  // the owning group
    {0x04, 4, 0xffffffff, kNobody, kNobody},
    {0x08, 7, 4500, kOthers, kNobody},  // a named group
    {0x08, 4, 4500, kNobody, kNobody},
    {0x20, 2, 0xffffffff, kOthers, kOthers},  // everyone: no mask bounds it
    {0x20, 5, 0xffffffff, kNobody, kNobody},
};

void put_acl_le(std::string& out, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(char((v >> (8 * i)) & 0xff));
}

// The first pick says the mask: none, one that lets write through, one
// that holds it back.
void check_known_posix(std::string_view picks) {
    if (picks.empty()) return;
    const int mask = std::uint8_t(picks.front()) % 3;
    std::string bytes;
    put_acl_le(bytes, 2, 4);
    if (mask != 0) {
        put_acl_le(bytes, 0x10, 2);
        put_acl_le(bytes, mask == 1 ? 7 : 5, 2);
        put_acl_le(bytes, 0xffffffff, 4);
    }
    AclWriters want;
    for (const char pick : picks.substr(1)) {
        const KnownPosix& row = kKnownPosix[std::uint8_t(pick) % std::size(kKnownPosix)];
        put_acl_le(bytes, row.tag, 2);
        put_acl_le(bytes, row.perm, 2);
        put_acl_le(bytes, row.id, 4);
        add_acl_writers(want, mask == 2 ? row.masked : row.unmasked);
    }
    const auto got = velmora::posix_acl_writers(bytes, kTableUser);
    if (!got || !same_acl_writers(*got, want)) __builtin_trap();
}

bool acl_fuzz_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The bytes as an idmapd.conf: a domain found is a value of one line of
// the text, trimmed; found first, the domain of a [General] section put
// in front.
void check_idmapd(std::string_view text) {
    if (const auto domain = velmora::idmapd_domain(text)) {
        if (domain->empty() || acl_fuzz_blank(domain->front()) || acl_fuzz_blank(domain->back())) __builtin_trap();
        if (domain->find('\n') != std::string::npos || text.find(*domain) == std::string_view::npos) __builtin_trap();
    }
    const std::string known = "[General]\nDomain = known.example\n" + std::string(text);
    if (velmora::idmapd_domain(known) != std::optional<std::string>("known.example")) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const AclFuzzInput in = split_acl_fuzz_input(std::string_view(reinterpret_cast<const char*>(data), size));
    const std::size_t n = in.acl.size();
    if (const auto posix = velmora::posix_acl_writers(in.acl, in.user)) {
        if (n < 4 || (n - 4) % 8 != 0) __builtin_trap();
        check_posix_entries(in, *posix);
    }
    if (const auto nfs4 = velmora::nfs4_acl_writers(in.acl, in.user, in.login, kAclFuzzDomain)) {
        if (n < 4 || n % 4 != 0) __builtin_trap();
        check_nfs4_entries(in, *nfs4);
    }
    const std::string_view whole(reinterpret_cast<const char*>(data), size);
    check_known_nfs4(whole.substr(0, 256));
    check_known_posix(whole.substr(0, 256));
    check_idmapd(whole);
    return 0;
}
