#pragma once
// Who may have put a file where velmora finds it. Trust follows ownership:
// what the user running velmora or root made is theirs to use; what another
// user made is never taken for the user's own.

#include <sys/types.h>

namespace velmora {

// The uid a file system or a user namespace shows for an owner it cannot
// map (/proc/sys/kernel/overflowuid; 65534 where that cannot be read).
uid_t overflow_uid();

// Whether a file owned by `uid` counts as the user's own: the user running
// velmora, root, or the overflow uid, which is how root's own files show
// from inside a user namespace and on a file system that cannot map it.
bool owner_counts(uid_t uid);

}  // namespace velmora
