#pragma once
// Whether users other than the one running velmora may write a file: the
// one policy behind "writable by other users", which the judge of what
// stands at a name applies to the settings files whose text decides the
// key requests go under. Where what makes a file writable cannot be read
// whole (an ACL that cannot be read, group names inside a user namespace
// with a map of its own), the file counts as writable by others.

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "basics/result.hpp"

namespace velmora {

// Who an ACL lets write, besides the file's owner: anyone it names apart
// from the user (a user, a group, everyone), and the file's owning group.
struct AclWriters {
    bool others = false;
    bool owning_group = false;
};

// The bytes of a POSIX access ACL (the `system.posix_acl_access` extended
// attribute: version 2, then entries of a 16-bit tag, 16-bit permissions
// and a 32-bit id, little-endian), judged for `user`: write granted after
// the mask by a named user other than `user` or a named group, by the
// other entry, or by the owning group's entry. Malformed bytes fail.
Result<AclWriters> posix_acl_writers(std::string_view bytes, uid_t user);

// The bytes of an NFSv4 ACL (`system.nfs4_acl`, XDR: a count, then entries
// of type, flags, access mask and who), judged for `user` of login `login`
// on a machine whose NFSv4 domain is `domain` (empty: none known): an ALLOW
// entry granting write-data, append-data, write-ACL or write-owner to
// anyone but OWNER@, the user and GROUP@ counts as others; to GROUP@, as
// the owning group. The user is named by their number, their login, or
// their login at `domain` (ignoring case; at any domain where none is
// known); a principal ending in "@" (EVERYONE@, AUTHENTICATED@, ...) names
// no user, whatever the login. Entries that only pass to what a folder
// holds are not the file's. Malformed bytes fail.
Result<AclWriters> nfs4_acl_writers(std::string_view bytes, uid_t user, std::string_view login,
                                    std::string_view domain);

// The NFSv4 domain an idmapd.conf text names: the value of the first
// `Domain` line of its [General] section (section and key ignoring case,
// the value trimmed); none where it names none.
std::optional<std::string> idmapd_domain(std::string_view text);

// The NFSv4 domain of a machine whose idmapd.conf holds `idmapd_text`
// (none: no such file) and whose host name is `host_name`: the file's,
// else the host name past its first dot; empty where neither gives one.
std::string nfs4_domain_of(std::optional<std::string_view> idmapd_text, std::string_view host_name);

// This machine's NFSv4 domain (nfs4_domain_of /etc/idmapd.conf, read up to
// 64 KiB, and the host's name), found once: no lookup on the network.
const std::string& machine_nfs4_domain();

// Whether the group `gid` is the private group of the user `uid`: outside
// a user namespace with a map of its own, every entry of the group
// database with that gid (as getgrent lists them) is named as the user's
// login and lists no member but the user and root, and no other account
// has it as its primary group. False where the databases cannot be read.
bool is_private_group_of(gid_t gid, uid_t uid);

// Whether the process runs in a user namespace whose uid or gid map is not
// the identity (a map that cannot be read counts as not the identity):
// there, names of users and groups describe the ids outside.
bool ids_mapped_by_namespace();

// Whether users other than the one running velmora (and root) may write
// the file open as `fd` (any descriptor, one only to pass through too),
// whose status is `st`: everyone may write it; its POSIX access ACL (read
// through /proc, which an O_PATH descriptor needs) lets others write, or
// cannot be read; on NFS, its NFSv4 ACL does, or cannot be read; without
// an ACL, its group may write it and is not the user's private group.
// Where /proc is not mounted, the ACL is not looked for.
bool writable_by_others(int fd, const struct stat& st);

}  // namespace velmora
