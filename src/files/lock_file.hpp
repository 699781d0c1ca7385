#pragma once
// The lock files velmora keeps beside what they guard (a run folder's sync
// lock, the config file's lock). Anyone who can open a lock file can flock
// it and hold off every velmora that waits for it, so it is the user's
// alone: made with mode 0600 whatever the umask, an existing one of the
// user's set back to 0600 before it is locked, and one of another user
// refused. Root that makes one in a folder of another user (a sync run with
// sudo) gives it to that folder's owner, who could otherwise never take it.

#include <filesystem>
#include <optional>
#include <utility>

#include "files/held_folder.hpp"
#include "basics/result.hpp"

namespace velmora {

// Opens (creating it when missing) the lock file `name` of `folder` to
// read (it is never written), never through a link, as above; a close-on-exec
// descriptor, not yet locked. Errors as HeldFolder::open_file's (a refusal a
// message, the system's bare), and "{path}: owned by another user (uid N)",
// a message, for a lock of someone else.
Result<int> open_lock_file(const HeldFolder& folder, const std::filesystem::path& name);

// An flock held on a lock file while this lives: closing its descriptor
// lets it go.
class HeldLock {
public:
    // Takes the lock file `name` of `folder` (opened as above) for this
    // holder alone, without waiting: none while another process holds it;
    // an error when it cannot be opened ("Failed to open {path}" around a
    // system error, a refusal as it is) or locked.
    static Result<std::optional<HeldLock>> try_take(const HeldFolder& folder, const std::filesystem::path& name);

    HeldLock(HeldLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    HeldLock& operator=(HeldLock&& other) noexcept;
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;
    ~HeldLock();

private:
    explicit HeldLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace velmora
