#include "files/others_write.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <linux/magic.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "basics/text.hpp"

namespace velmora {

namespace {

// POSIX ACL entry tags and the write permission, as the kernel stores them.
constexpr std::uint32_t kPosixAclVersion = 2;
constexpr std::uint16_t kUserObj = 0x01, kUser = 0x02, kGroupObj = 0x04, kGroup = 0x08, kMask = 0x10,
                        kOther = 0x20;
constexpr std::uint16_t kPosixWrite = 0x02;

// NFSv4 entry types, flags and the access bits that let someone change the
// file or who may.
constexpr std::uint32_t kAllow = 0;
constexpr std::uint32_t kInheritOnly = 0x08, kIdentifierGroup = 0x40;
constexpr std::uint32_t kWriteData = 0x02, kAppendData = 0x04, kWriteAcl = 0x40000, kWriteOwner = 0x80000;
constexpr std::uint32_t kNfs4Write = kWriteData | kAppendData | kWriteAcl | kWriteOwner;
// The XDR form an attribute of at most 64 KiB can hold.
constexpr std::size_t kMaxXattr = 65536;

std::uint32_t le16(const char* p) {
    return std::uint32_t(std::uint8_t(p[0])) | std::uint32_t(std::uint8_t(p[1])) << 8;
}
std::uint32_t le32(const char* p) { return le16(p) | le16(p + 2) << 16; }
std::uint32_t be32(const char* p) {
    return std::uint32_t(std::uint8_t(p[0])) << 24 | std::uint32_t(std::uint8_t(p[1])) << 16 |
           std::uint32_t(std::uint8_t(p[2])) << 8 | std::uint32_t(std::uint8_t(p[3]));
}

// Whether an NFSv4 `who` names the user: their number, their login, or
// their login at the machine's domain (at any, where none is known). A
// principal ending in "@" is a class of users (EVERYONE@, AUTHENTICATED@),
// never the one of that login; another domain's login is another user.
bool names_user(std::string_view who, uid_t user, std::string_view login, std::string_view domain) {
    const std::size_t at = who.find('@');
    if (at != std::string_view::npos) {
        if (at + 1 == who.size() || login.empty() || who.substr(0, at) != login) return false;
        return domain.empty() || ascii_iequals(who.substr(at + 1), domain);
    }
    if (!login.empty() && who == login) return true;
    unsigned long number = 0;
    const auto [end, ec] = std::from_chars(who.data(), who.data() + who.size(), number);
    return ec == std::errc() && end == who.data() + who.size() && number == user;
}

// A buffer as large as the system says an entry of its user or group
// databases may need.
std::vector<char> entry_buffer(int which) {
    const long size = ::sysconf(which);
    return std::vector<char>(size > 0 ? std::size_t(size) : 16384);
}

std::optional<std::string> login_name_of(uid_t uid) {
    std::vector<char> buffer = entry_buffer(_SC_GETPW_R_SIZE_MAX);
    passwd entry{};
    passwd* found = nullptr;
    int err = 0;
    while ((err = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found)) == ERANGE)
        buffer.resize(buffer.size() * 2);
    if (err != 0 || found == nullptr || found->pw_name == nullptr) return std::nullopt;
    return std::string(found->pw_name);
}

// The user and group databases are walked through process-wide positions:
// one walk at a time.
std::mutex g_walk;

// Hands each entry of a database walked by `next` (getpwent_r,
// getgrent_r) from where it stands to `visit` until `visit` says stop:
// false where the database cannot be read that far.
template <class Entry, class Next, class Visit>
bool walk_entries(int size_name, Next next, Visit visit) {
    std::vector<char> buffer = entry_buffer(size_name);
    for (;;) {
        Entry entry{};
        Entry* found = nullptr;
        const int err = next(&entry, buffer.data(), buffer.size(), &found);
        if (err == ERANGE) {
            // The entry is read again into a larger buffer.
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (err == ENOENT) return true;
        if (err != 0 || found == nullptr) return false;
        if (!visit(*found)) return true;
    }
}

// Whether every entry of the password database but the user's and root's
// has another primary group than `gid`; false where the database cannot
// be read to its end.
bool primary_group_of_no_one_else(gid_t gid, uid_t uid) {
    bool alone = true;
    ::setpwent();
    const bool read = walk_entries<passwd>(_SC_GETPW_R_SIZE_MAX, ::getpwent_r, [&](const passwd& found) {
        if (found.pw_gid == gid && found.pw_uid != uid && found.pw_uid != 0) alone = false;
        return alone;
    });
    ::endpwent();
    return read && alone;
}

// Whether the group database holds `gid` and every entry of it is named
// `login` with no member but `login` and root: a second entry on the same
// gid (a team's, made beside the private one) lets its members write too.
// False where the database cannot be read to its end.
bool every_group_entry_private(gid_t gid, const std::string& login) {
    bool seen = false, alone = true;
    ::setgrent();
    const bool read = walk_entries<group>(_SC_GETGR_R_SIZE_MAX, ::getgrent_r, [&](const group& found) {
        if (found.gr_gid != gid) return true;
        seen = true;
        if (found.gr_name == nullptr || login != found.gr_name) alone = false;
        for (char** member = found.gr_mem; alone && member != nullptr && *member != nullptr; ++member)
            if (login != *member && std::string_view(*member) != "root") alone = false;
        return alone;
    });
    ::endgrent();
    return read && seen && alone;
}

// Whether a map of /proc/self is the identity: one line of 0, 0 and
// 4294967295.
bool identity_map(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char text[256];
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) return false;
    text[n] = '\0';
    unsigned long inside = 0, outside = 0, count = 0;
    int used = 0;
    if (std::sscanf(text, " %lu %lu %lu %n", &inside, &outside, &count, &used) != 3) return false;
    return inside == 0 && outside == 0 && count == 4294967295UL && text[used] == '\0';
}

// An extended attribute of the file open as `fd`, read through /proc (an
// O_PATH descriptor refuses fgetxattr): the bytes; none where the file
// carries no such attribute or its file system none at all; ENOENT where
// /proc is not mounted; any other error where it cannot be read (/proc
// reaching another file than the one open among them).
Result<std::optional<std::string>> attribute_of(int fd, const struct stat& st, const char* name) {
    const std::string via = "/proc/self/fd/" + std::to_string(fd);
    struct stat reached {};
    if (::stat(via.c_str(), &reached) != 0) return errno == ENOENT ? Error::os(ENOENT) : Error::last_os();
    if (reached.st_dev != st.st_dev || reached.st_ino != st.st_ino) return Error::os(ESTALE);
    std::string bytes(kMaxXattr, '\0');
    const ssize_t n = ::getxattr(via.c_str(), name, bytes.data(), bytes.size());
    if (n < 0) {
        if (errno == ENODATA || errno == ENOTSUP) return std::optional<std::string>();
        return Error::os(errno == ENOENT ? EIO : errno);
    }
    bytes.resize(std::size_t(n));
    return std::optional<std::string>(std::move(bytes));
}

// What an ACL read by `read` says, where the file carries one: none when
// it carries none or /proc is not there to read it; others write where it
// cannot be read or makes no sense.
template <class Read>
std::optional<AclWriters> acl_of(int fd, const struct stat& st, const char* name, Read read) {
    auto bytes = attribute_of(fd, st, name);
    if (!bytes) {
        if (bytes.error().os_code() == ENOENT) return std::nullopt;
        return AclWriters{.others = true};
    }
    if (!*bytes) return std::nullopt;
    auto writers = read(**bytes);
    if (!writers) return AclWriters{.others = true};
    return *writers;
}

bool on_nfs(int fd) {
    struct statfs info {};
    return ::fstatfs(fd, &info) == 0 && info.f_type == NFS_SUPER_MAGIC;
}

}  // namespace

Result<AclWriters> posix_acl_writers(std::string_view bytes, uid_t user) {
    if (bytes.size() < 4 || (bytes.size() - 4) % 8 != 0) return Error::msg("a POSIX ACL of a length no ACL has");
    if (le32(bytes.data()) != kPosixAclVersion) return Error::msg("a POSIX ACL of an unknown version");
    // Without a mask entry (an ACL of the three base entries only) nothing
    // is masked.
    std::uint32_t mask = 0x07;
    for (std::size_t at = 4; at < bytes.size(); at += 8)
        if (le16(bytes.data() + at) == kMask) mask = le16(bytes.data() + at + 2);
    AclWriters writers;
    for (std::size_t at = 4; at < bytes.size(); at += 8) {
        const std::uint32_t tag = le16(bytes.data() + at);
        const bool write = (le16(bytes.data() + at + 2) & kPosixWrite) != 0;
        const std::uint32_t id = le32(bytes.data() + at + 4);
        switch (tag) {
        case kUserObj:
        case kMask:
            break;
        case kUser:
            if (write && (mask & kPosixWrite) && id != user) writers.others = true;
            break;
        case kGroup:
            if (write && (mask & kPosixWrite)) writers.others = true;
            break;
        case kGroupObj:
            if (write && (mask & kPosixWrite)) writers.owning_group = true;
            break;
        case kOther:
            if (write) writers.others = true;
            break;
        default:
            return Error::msg("a POSIX ACL entry of an unknown kind");
        }
    }
    return writers;
}

Result<AclWriters> nfs4_acl_writers(std::string_view bytes, uid_t user, std::string_view login,
                                    std::string_view domain) {
    if (bytes.size() < 4) return Error::msg("an NFSv4 ACL cut short");
    const std::uint32_t count = be32(bytes.data());
    // Each entry takes 16 bytes at least: a count past that is a lie.
    if (count > (bytes.size() - 4) / 16) return Error::msg("an NFSv4 ACL cut short");
    AclWriters writers;
    std::size_t at = 4;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (bytes.size() - at < 16) return Error::msg("an NFSv4 ACL cut short");
        const std::uint32_t type = be32(bytes.data() + at);
        const std::uint32_t flags = be32(bytes.data() + at + 4);
        const std::uint32_t access = be32(bytes.data() + at + 8);
        const std::uint32_t length = be32(bytes.data() + at + 12);
        at += 16;
        const std::size_t padded = (std::size_t(length) + 3) & ~std::size_t(3);
        if (length > bytes.size() - at || padded > bytes.size() - at) return Error::msg("an NFSv4 ACL cut short");
        const std::string_view who = bytes.substr(at, length);
        at += padded;
        if (type != kAllow || (flags & kInheritOnly) || (access & kNfs4Write) == 0) continue;
        if (who == "OWNER@") continue;
        if (who == "GROUP@")
            writers.owning_group = true;
        else if ((flags & kIdentifierGroup) || !names_user(who, user, login, domain))
            writers.others = true;
    }
    if (at != bytes.size()) return Error::msg("an NFSv4 ACL with bytes past its entries");
    return writers;
}

std::optional<std::string> idmapd_domain(std::string_view text) {
    bool in_general = false;
    while (!text.empty()) {
        const std::size_t end = std::min(text.find('\n'), text.size());
        const std::string_view line = trim_ascii_whitespace(text.substr(0, end));
        text.remove_prefix(std::min(end + 1, text.size()));
        if (line.empty() || line.front() == '#' || line.front() == ';') continue;
        if (line.front() == '[') {
            const std::size_t close = line.find(']');
            in_general = close != std::string_view::npos &&
                         ascii_iequals(trim_ascii_whitespace(line.substr(1, close - 1)), "General");
            continue;
        }
        const std::size_t equals = line.find('=');
        if (!in_general || equals == std::string_view::npos) continue;
        if (!ascii_iequals(trim_ascii_whitespace(line.substr(0, equals)), "Domain")) continue;
        const std::string_view value = trim_ascii_whitespace(line.substr(equals + 1));
        if (value.empty()) return std::nullopt;
        return std::string(value);
    }
    return std::nullopt;
}

std::string nfs4_domain_of(std::optional<std::string_view> idmapd_text, std::string_view host_name) {
    if (idmapd_text)
        if (auto domain = idmapd_domain(*idmapd_text)) return std::move(*domain);
    const std::size_t dot = host_name.find('.');
    if (dot == std::string_view::npos) return {};
    return std::string(host_name.substr(dot + 1));
}

const std::string& machine_nfs4_domain() {
    static const std::string domain = [] {
        // A system file of a few lines: one larger than this is not its
        // kind, and names no domain.
        constexpr std::size_t kMaxIdmapdConf = 65536;
        std::optional<std::string> text;
        if (const int fd = ::open("/etc/idmapd.conf", O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK); fd >= 0) {
            struct stat st {};
            if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
                std::string bytes(kMaxIdmapdConf + 1, '\0');
                std::size_t got = 0;
                bool failed = false;
                while (got < bytes.size()) {
                    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
                    if (n < 0 && errno == EINTR) continue;
                    failed = n < 0;
                    if (n <= 0) break;
                    got += std::size_t(n);
                }
                if (!failed && got <= kMaxIdmapdConf) text = bytes.substr(0, got);
            }
            ::close(fd);
        }
        char host[256] = {};
        if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
        return nfs4_domain_of(text, host);
    }();
    return domain;
}

bool ids_mapped_by_namespace() {
    return !identity_map("/proc/self/uid_map") || !identity_map("/proc/self/gid_map");
}

bool is_private_group_of(gid_t gid, uid_t uid) {
    // Group names describe the ids outside a namespace: inside one of its
    // own, the group the user's primary gid maps to may be a team's.
    if (ids_mapped_by_namespace()) return false;
    const auto login = login_name_of(uid);
    if (!login) return false;
    std::lock_guard lock(g_walk);
    return every_group_entry_private(gid, *login) && primary_group_of_no_one_else(gid, uid);
}

bool writable_by_others(int fd, const struct stat& st) {
    if ((st.st_mode & S_IWOTH) != 0) return true;
    const uid_t user = ::geteuid();
    std::optional<bool> private_group;
    const auto group_is_others = [&] {
        if (!private_group) private_group = is_private_group_of(st.st_gid, user);
        return !*private_group;
    };
    const auto acl_lets_others = [&](const AclWriters& writers) {
        return writers.others || (writers.owning_group && group_is_others());
    };
    // With an access ACL the group bits of the mode are its mask: the ACL
    // alone says who may write.
    const auto posix = acl_of(fd, st, "system.posix_acl_access",
                              [user](std::string_view bytes) { return posix_acl_writers(bytes, user); });
    if (posix && acl_lets_others(*posix)) return true;
    // An NFSv4 ACL is not bounded by the mode: even a 0644 file may grant write.
    if (on_nfs(fd)) {
        const std::string login = login_name_of(user).value_or("");
        const auto nfs4 = acl_of(fd, st, "system.nfs4_acl", [user, &login](std::string_view bytes) {
            return nfs4_acl_writers(bytes, user, login, machine_nfs4_domain());
        });
        if (nfs4 && acl_lets_others(*nfs4)) return true;
    }
    if (!posix && (st.st_mode & S_IWGRP) != 0 && group_is_others()) return true;
    return false;
}

}  // namespace velmora
