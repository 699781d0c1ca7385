// Who else may write a settings file: the ACLs read from their bytes as the
// kernel and NFS hand them over, and the judge of a settings name that
// applies them to real files.

#include <grp.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "files/held_folder.hpp"
#include "files/others_write.hpp"
#include "support/test_dir.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;

// POSIX ACL tags and bits, as the kernel stores them.
enum : std::uint16_t { UserObj = 0x01, User = 0x02, GroupObj = 0x04, Group = 0x08, Mask = 0x10, Other = 0x20 };
// The bits of one octal digit of a file mode, so RW is 4 + 2 = 6.
enum : std::uint16_t { R = 4, W = 2, RW = 6 };

// One entry before packing: posix_acl writes the fields in this order as 2, 2 and 4 bytes, eight
// in all.
struct PosixEntry {
    std::uint16_t tag;
    std::uint16_t perm;
    // Entries that name nobody, such as the owner or the mask, keep this all-ones id; only User
    // and Group entries in the tables give one.
    std::uint32_t id = 0xffffffff;
};

// Appends the low `bytes` bytes of v, least significant first: 2 in four bytes is 02 00 00 00.
// Shifting keeps the result the same on a machine of either byte order.
void put_le(std::string& out, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out += char((v >> (8 * i)) & 0xff);
}

// The entries in the kernel's order (by tag, then id), as it keeps them.
std::string posix_acl(std::vector<PosixEntry> entries, std::uint32_t version = 2) {
    // Lets a case append User or Mask after the base entries: tags 01, 04, 20, 02, 10 (hex) come
    // out as 01, 02, 04, 10, 20. Only tags are compared, so entries of one tag keep the caller's
    // order.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const PosixEntry& a, const PosixEntry& b) { return a.tag < b.tag; });
    std::string out;
    // The header is the version alone. With no entries these four bytes are the whole ACL, which
    // still has to parse, as one without writers.
    put_le(out, version, 4);
    for (const PosixEntry& e : entries) {
        put_le(out, e.tag, 2);
        put_le(out, e.perm, 2);
        put_le(out, e.id, 4);
    }
    return out;
}

// The three entries every ACL has, the owner's group allowed `group`.
std::vector<PosixEntry> base(std::uint16_t group = R) { return {{UserObj, RW}, {GroupObj, group}, {Other, R}}; }

// Appends and replaces nothing, so a tag already in `entries` would stand twice; the cases pass
// only tags that base() lacks.
std::vector<PosixEntry> with(std::vector<PosixEntry> entries, std::initializer_list<PosixEntry> more) {
    entries.insert(entries.end(), more);
    return entries;
}

// The user the byte-level tests judge for. The principals "4401" and "44010" below spell this
// number as text, so they must change with it.
constexpr uid_t kMe = 4401;
constexpr uid_t kEve = 4402;

// Flattens a verdict for a table cell, others first, then the owning group, with "-" for no:
// "-,group" means that of the two only the owning group may write. The group is reported apart
// because the ACL's bytes do not tell who belongs to it.
std::string shown(const Result<AclWriters>& w) {
    if (!w) return "malformed";
    return std::string(w->others ? "others" : "-") + "," + (w->owning_group ? "group" : "-");
}

// The mask bounds named users, named groups and the owning group: RW under a mask of R leaves 6 &
// 4 = 4, no write. It does not bound Other, so everyone's RW counts even beside a mask of R. A
// named entry for kMe adds no writer.
TEST(PosixAclWriters, WriteAfterTheMaskByAnyoneButTheUser) {
    struct Case {
        const char* what;
        std::string bytes;
        const char* writers;
    };
    // The cut case keeps the 4-byte header, one whole 8-byte entry and 3 bytes of the next, so the
    // 11 bytes past the header are no multiple of 8. The last case has two of the header's four
    // bytes, and passes its length because a NUL is among them.
    const Case cases[] = {
        {"the three base entries", posix_acl(base()), "-,-"},
        {"the owner's group may write, no mask", posix_acl(base(RW)), "-,group"},
        {"a named user's write", posix_acl(with(base(), {{User, RW, kEve}, {Mask, RW}})), "others,-"},
        {"a named user's read only", posix_acl(with(base(), {{User, R, kEve}, {Mask, RW}})), "-,-"},
        {"the user named, writing", posix_acl(with(base(), {{User, RW, kMe}, {Mask, RW}})), "-,-"},
        {"a named user's write masked", posix_acl(with(base(), {{User, RW, kEve}, {Mask, R}})), "-,-"},
        {"a named group's write", posix_acl(with(base(), {{Group, W, 4500}, {Mask, RW}})), "others,-"},
        {"the owner's group's write masked", posix_acl(with(base(RW), {{Mask, R}})), "-,-"},
        {"the owner's group's write", posix_acl(with(base(RW), {{User, R, kEve}, {Mask, RW}})), "-,group"},
        {"everyone's write, no mask bounds it", posix_acl({{UserObj, RW}, {GroupObj, R}, {Other, RW}, {Mask, R}}),
         "others,-"},
        {"no entry at all", posix_acl({}), "-,-"},
        {"an unknown version", posix_acl(base(), 1), "malformed"},
        {"an unknown tag", posix_acl(with(base(), {{0x40, RW}})), "malformed"},
        {"cut inside an entry", posix_acl(base()).substr(0, 4 + 8 + 3), "malformed"},
        {"no header", std::string("\x02\x00", 2), "malformed"},
    };
    for (const Case& c : cases) EXPECT_EQ(shown(posix_acl_writers(c.bytes, kMe)), c.writers) << c.what;
}

// NFSv4 ACL bytes (XDR, big-endian): a count, then type, flags, access
// mask and who of each entry, who padded to four bytes.
struct Ace {
    // Wire order, each number four bytes; nfs4_acl adds the length of `who` before it and the
    // padding after.
    std::uint32_t type;
    std::uint32_t flags;
    std::uint32_t access;
    std::string who;
};

enum : std::uint32_t { Allow = 0, Deny = 1 };
// An InheritOnly entry is passed on to what is made inside a folder and does not apply to the
// object that carries it. IdentifierGroup makes `who` a group's name, so "alice" with this flag is
// not the user alice.
enum : std::uint32_t { InheritOnly = 0x08, IdentifierGroup = 0x40 };
// WriteAcl and WriteOwner count as writing too: whoever may change the ACL or take ownership can
// then allow themselves WriteData.
enum : std::uint32_t {
    ReadData = 0x01,
    WriteData = 0x02,
    AppendData = 0x04,
    ReadAcl = 0x20000,
    WriteAcl = 0x40000,
    WriteOwner = 0x80000
};

// Most significant byte first, the reverse of put_le: 0x20000 becomes 00 02 00 00.
void put_be(std::string& out, std::uint32_t v) {
    for (int i = 3; i >= 0; --i) out += char((v >> (8 * i)) & 0xff);
}

// `count` overrides the number in front and leaves the entries alone, so a case can claim two
// entries while its bytes hold one.
std::string nfs4_acl(const std::vector<Ace>& aces, std::optional<std::uint32_t> count = std::nullopt) {
    std::string out;
    put_be(out, count.value_or(std::uint32_t(aces.size())));
    for (const Ace& a : aces) {
        put_be(out, a.type);
        put_be(out, a.flags);
        put_be(out, a.access);
        // The length leaves the padding out: "OWNER@" is announced as 6 though 8 bytes follow.
        put_be(out, std::uint32_t(a.who.size()));
        out += a.who;
        // The outer % 4 turns a padding of four into none: a `who` of 3 bytes gets 1, of 6 gets 2,
        // of 8 gets 0.
        out.append((4 - a.who.size() % 4) % 4, '\0');
    }
    return out;
}

TEST(Nfs4AclWriters, AnAllowOfWriteToAnyoneButTheOwnerTheUserOrTheirGroup) {
    // The owner's own write must not count, so a writer in a verdict comes from some other entry.
    const Ace owner{Allow, 0, ReadData | WriteData | AppendData, "OWNER@"};
    const Ace everyone_reads{Allow, 0, ReadData | ReadAcl, "EVERYONE@"};
    struct Case {
        const char* what;
        std::string bytes;
        const char* writers;
    };
    // Cutting at 4 + 16 + 3 keeps the count, the entry's four numbers and three bytes of `who`.
    // For "OWNER@" that loses half the name; for "eve" the name is whole and only its one padding
    // byte is gone, which is malformed all the same.
    const Case cases[] = {
        {"the owner writes, everyone reads", nfs4_acl({owner, everyone_reads}), "-,-"},
        {"no entry", nfs4_acl({}), "-,-"},
        {"everyone writes", nfs4_acl({owner, {Allow, 0, WriteData, "EVERYONE@"}}), "others,-"},
        {"everyone appends", nfs4_acl({owner, {Allow, 0, AppendData, "EVERYONE@"}}), "others,-"},
        {"another user may change the ACL", nfs4_acl({owner, {Allow, 0, WriteAcl, "eve@example.org"}}), "others,-"},
        {"another user may take the file", nfs4_acl({owner, {Allow, 0, WriteOwner, "4402"}}), "others,-"},
        {"a group named as the user", nfs4_acl({owner, {Allow, IdentifierGroup, WriteData, "alice"}}), "others,-"},
        {"a named group", nfs4_acl({owner, {Allow, IdentifierGroup, WriteData, "team@example.org"}}), "others,-"},
        {"the owning group", nfs4_acl({owner, {Allow, IdentifierGroup, WriteData, "GROUP@"}}), "-,group"},
        {"a denial of write", nfs4_acl({owner, {Deny, 0, WriteData, "EVERYONE@"}}), "-,-"},
        {"another user's read", nfs4_acl({owner, {Allow, 0, ReadData | ReadAcl, "eve"}}), "-,-"},
        {"an entry only for what a folder holds", nfs4_acl({owner, {Allow, InheritOnly, WriteData, "eve"}}), "-,-"},
        {"a count past the bytes", nfs4_acl({owner}, 2), "malformed"},
        {"a huge count", nfs4_acl({owner}, 0xffffffff), "malformed"},
        {"bytes past the entries", nfs4_acl({owner}) + std::string(4, '\0'), "malformed"},
        {"who past the end", nfs4_acl({owner}).substr(0, 4 + 16 + 3), "malformed"},
        {"who's padding cut", nfs4_acl({{Allow, 0, WriteData, "eve"}}).substr(0, 4 + 16 + 3), "malformed"},
        {"no count", std::string(3, '\0'), "malformed"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(shown(nfs4_acl_writers(c.bytes, kMe, "alice", "example.org")), c.writers) << c.what;
}

// Whom a principal allowed to write names, for a user of number kMe and
// the login given, on a machine of each NFSv4 domain: "-" the user (or the
// owner), "others" anyone else, "group" the owning group.
TEST(Nfs4AclWriters, APrincipalNamesTheUserOnlyByTheirNumberLoginOrLoginAtThisDomain) {
    struct Case {
        const char* who;
        const char* login;
        // For a machine of domain "example.org", of "Other.Domain", of none.
        const char* at_example;
        // Capitals here against "other.domain" in the table: the match shows that the domain's
        // case is ignored.
        const char* at_other;
        const char* at_none;
    };
    const Case cases[] = {
        {"EVERYONE@", "EVERYONE", "others", "others", "others"},
        {"AUTHENTICATED@", "AUTHENTICATED", "others", "others", "others"},
        {"INTERACTIVE@", "INTERACTIVE", "others", "others", "others"},
        {"NETWORK@", "NETWORK", "others", "others", "others"},
        {"alice@", "alice", "others", "others", "others"},
        {"OWNER@", "OWNER", "-", "-", "-"},
        {"GROUP@", "GROUP", "group", "group", "group"},
        {"alice@example.org", "alice", "-", "others", "-"},
        {"alice@EXAMPLE.org", "alice", "-", "others", "-"},
        {"alice@other.domain", "alice", "others", "-", "-"},
        {"alice@example.org.evil", "alice", "others", "others", "-"},
        {"alice", "alice", "-", "-", "-"},
        {"4401", "alice", "-", "-", "-"},
        {"4401@example.org", "alice", "others", "others", "others"},
        {"44010", "alice", "others", "others", "others"},
        {"eve@example.org", "alice", "others", "others", "others"},
        {"alicea@example.org", "alice", "others", "others", "others"},
        {"@example.org", "", "others", "others", "others"},
        {"", "", "others", "others", "others"},
    };
    for (const Case& c : cases) {
        // A single entry, so the verdict is about c.who alone. The flags stay 0 even for GROUP@,
        // which must be known by its name without IdentifierGroup.
        const std::string bytes = nfs4_acl({{Allow, 0, WriteData, c.who}});
        const auto verdict = [&](std::string_view domain) {
            const auto w = nfs4_acl_writers(bytes, kMe, c.login, domain);
            if (!w) return std::string("malformed");
            // Others is asked first and would hide the owning group if both were set.
            return std::string(w->others ? "others" : w->owning_group ? "group" : "-");
        };
        EXPECT_EQ(verdict("example.org"), c.at_example) << c.who << " for " << c.login;
        EXPECT_EQ(verdict("Other.Domain"), c.at_other) << c.who << " for " << c.login;
        EXPECT_EQ(verdict(""), c.at_none) << c.who << " for " << c.login;
    }
}

// The machine's NFSv4 domain: idmapd.conf's [General] Domain, else the
// host's name past its first dot, else none.
TEST(Nfs4Domain, IdmapdConfFirstThenTheHostName) {
    struct Case {
        const char* what;
        // No value means there is no file, as distinct from a file that sets no domain; both fall
        // back to the host's name.
        std::optional<std::string> idmapd;
        const char* host;
        const char* domain;
    };
    // Host "h" has no dot and yields no domain, so a domain in those rows can only come from the
    // text. Where the text gives none, h.example.org yields example.org, and h.sub.example.org
    // loses just its first part. A Domain line under [Mapping], or before any section, is passed
    // over.
    const Case cases[] = {
        {"the file's", "[General]\nDomain = lab.example\n", "h.example.org", "lab.example"},
        {"section and key ignoring case, value trimmed", "[general]\n  domain\t=  Lab.Example  \n", "h", "Lab.Example"},
        {"the first of two", "[General]\nDomain = a.example\nDomain = b.example\n", "h", "a.example"},
        {"another section's", "[Mapping]\nDomain = m.example\n[General]\nVerbosity = 0\n", "h.example.org",
         "example.org"},
        {"after another section", "[General]\nVerbosity = 0\n[Mapping]\nDomain = m.example\n", "h", ""},
        {"commented out", "[General]\n#Domain = c.example\n;Domain = d.example\n", "h.example.org", "example.org"},
        {"empty", "[General]\nDomain =\n", "h.example.org", "example.org"},
        {"no file", std::nullopt, "h.sub.example.org", "sub.example.org"},
        {"no file, a host name of one part", std::nullopt, "h", ""},
        {"no section", "Domain = x.example\n", "h", ""},
        {"no line end", "[General]\r\nDomain = crlf.example\r", "h", "crlf.example"},
    };
    for (const Case& c : cases) {
        // The view points into c.idmapd without copying it. One arm is spelled as an optional
        // because a string_view and nullopt have no common type for the conditional.
        const std::optional<std::string_view> text =
            c.idmapd ? std::optional<std::string_view>(*c.idmapd) : std::nullopt;
        EXPECT_EQ(nfs4_domain_of(text, c.host), c.domain) << c.what;
    }
}

// The judge of a settings name, on real files: who owns it, its mode and
// group, and its POSIX ACL, set through the attribute the kernel reads.
// Judged for root, whose group of the same name is its private group on
// every system; `daemon`'s group is the primary group of that account alone
// and so another user's group for root.
using SettingsWriters = velmora::testing::TestDirTest;

// Each case makes a file, gives it an owner, group, mode and perhaps an ACL, then asks the held
// folder to judge its name. The verdicts are written for root as the user, so the test means
// something only when run as root.
TEST_F(SettingsWriters, OwnerModeGroupAndAcl) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving files to other users needs root";
    const group* daemon = ::getgrnam("daemon");
    if (daemon == nullptr) GTEST_SKIP() << "no daemon group here";
    forget_judged_ids();
    if (ids_mapped_by_namespace()) GTEST_SKIP() << "group names describe nothing inside a user namespace";
    // The number is kept rather than the pointer, since a later group lookup may overwrite what
    // getgrnam returned.
    const gid_t theirs = daemon->gr_gid;
    const gid_t nobodys = 4199999;  // a group of no name
    struct Case {
        const char* what;
        uid_t owner;
        gid_t group;
        mode_t mode;
        // Packed ACL bytes to set on the file; without them the mode alone speaks for the group
        // and others.
        std::optional<std::string> acl;
        Writers writers;
    };
    // The two named-user rows share owner, group and mode 0664 and differ only in the ACL, so the
    // mode cannot settle them. With an ACL the mode's group digit shows the mask: "a named group
    // may write" is 0664 although the owning group itself has only R. A foreign owner decides
    // alone, even at 0600.
    const Case cases[] = {
        {"the user's", 0, 0, 0644, {}, Writers::UserOrRoot},
        {"the user's private group may write", 0, 0, 0664, {}, Writers::UserOrRoot},
        {"another group may read", 0, theirs, 0644, {}, Writers::UserOrRoot},
        {"another user's", 1001, 1001, 0644, {}, Writers::AnotherOwner},
        {"another user's, private", 1001, 0, 0600, {}, Writers::AnotherOwner},
        {"everyone may write", 0, 0, 0646, {}, Writers::OtherUsers},
        {"another account's group may write", 0, theirs, 0664, {}, Writers::OtherUsers},
        {"a group of no name may write", 0, nobodys, 0664, {}, Writers::OtherUsers},
        {"a named user may write", 0, 0, 0664, posix_acl(with(base(RW), {{User, RW, kEve}, {Mask, RW}})),
         Writers::OtherUsers},
        {"a named user may read", 0, 0, 0664, posix_acl(with(base(RW), {{User, R, kEve}, {Mask, RW}})),
         Writers::UserOrRoot},
        {"a named group may write", 0, 0, 0664, posix_acl(with(base(R), {{Group, RW, 4500}, {Mask, RW}})),
         Writers::OtherUsers},
        {"a named group's write masked", 0, 0, 0644, posix_acl(with(base(R), {{Group, RW, 4500}, {Mask, R}})),
         Writers::UserOrRoot},
        {"another account's group may write through the ACL", 0, theirs, 0664,
         posix_acl(with(base(RW), {{User, R, kEve}, {Mask, RW}})), Writers::OtherUsers},
    };
    const fs::path link_folder = dir_ / "links";
    fs::create_directory(link_folder);
    int n = 0;
    for (const Case& c : cases) {
        // A fresh file for each case, so no owner or ACL carries over from the one before.
        const fs::path file = dir_ / ("settings-" + std::to_string(n++));
        // The unnamed stream is destroyed at the end of the statement, so the file is written and
        // closed before its owner changes.
        std::ofstream(file) << "[hosts.h]\n";
        ASSERT_EQ(::chown(file.c_str(), c.owner, c.group), 0) << c.what;
        // Sets the mode exactly, whatever the umask left when the file was created.
        ASSERT_EQ(::chmod(file.c_str(), c.mode), 0) << c.what;
        // The ACL goes on after chmod, which on a file with an ACL rewrites the mask from the
        // mode's group digit.
        if (c.acl) {
            ASSERT_EQ(::setxattr(file.c_str(), "system.posix_acl_access", c.acl->data(), c.acl->size(), 0), 0)
                << c.what << ": " << std::strerror(errno);
        }
        // Another user's name is refused itself: their file is reached
        // through the user's own link, where it counts with its owner named.
        fs::path name = file.filename();
        auto folder = HeldFolder::open(dir_);
        if (c.owner != 0) {
            // The link is made by root and so belongs to the user judged for; only its target has
            // another owner. It carries the file's own name, so `name` serves in either folder.
            fs::create_symlink(file, link_folder / name);
            folder = HeldFolder::open(link_folder);
        }
        ASSERT_TRUE(folder) << folder.error().display();
        auto judged = folder->owned(name, Whose::Settings);
        ASSERT_TRUE(judged) << c.what << ": " << judged.error().display();
        // Compared as ints so that a mismatch prints as two numbers.
        EXPECT_EQ(int(judged->writers()), int(c.writers)) << c.what;
    }
}

}  // namespace
}  // namespace velmora
