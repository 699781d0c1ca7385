/*
 * Judges a file's owner by uid against the effective user, root and the kernel's overflow uid.
 */
#include "common/file_owner.hpp"

#include <unistd.h>

#include <fstream>

namespace velmora {

uid_t overflow_uid() {
    // Read once, on first call; later changes go unseen.
    static const uid_t uid = [] {
        std::ifstream in("/proc/sys/kernel/overflowuid");
        long value = -1;
        if (in >> value && value >= 0) return static_cast<uid_t>(value);
        return static_cast<uid_t>(65534);
    }();
    return uid;
}

bool owner_counts(uid_t uid) { return uid == ::geteuid() || uid == 0 || uid == overflow_uid(); }

}  // namespace velmora
