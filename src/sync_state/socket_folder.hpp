#pragma once
// The folder of its own that a run's socket gets when the run folder is too
// deep for a socket address, as the run folder's `socket.path` names it.
// It follows the socket: a reporter that removes its socket removes both;
// one that ends without (Ctrl-C, a kill) leaves them, and a later reporter
// of the run, or its sync, removes them once no process holds the folder's
// mark (marked_folder.hpp).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "files/held_folder.hpp"
#include "files/lock_file.hpp"
#include "basics/result.hpp"

namespace velmora {

inline constexpr std::string_view kSocketPathFile = "socket.path";

// Removes the socket folder that the run folder's `socket.path` names when
// velmora made it and its reporter is gone, and then `socket.path` too (as
// when that folder is no longer there at all). Returns the folder removed;
// none when there was nothing to remove or it is not such a folder (a live
// reporter's, anything else); an error when it could not be removed.
Result<std::optional<std::filesystem::path>> remove_abandoned_socket_folder(const HeldFolder& run_dir);

// What reporters of run `run_id` killed before `socket.path` named their
// socket folder left in `bases` (each place the folder rule may choose):
// every folder "velmora-<run id>-" and six characters there that velmora
// made and no live process holds (marked_folder.hpp) goes. Anything else
// of that name (another user's, one without its mark, a live reporter's)
// stays.
struct SocketFolderSweep {
    std::vector<std::filesystem::path> removed;
    std::vector<Error> failed;
};
// The places themselves, each opened and listed once, at the first sweep
// that reaches it: a `sync --all` sweeps them for every run it syncs, and
// a listing of each for each run would cost it a look at every name there
// (in /tmp, many) a thousand times. A folder made there after the listing
// is a reporter's that lived then, or one the next sweep finds.
class SocketBases {
public:
    explicit SocketBases(std::vector<std::filesystem::path> bases);

private:
    friend SocketFolderSweep remove_unnamed_socket_folders(std::string_view run_id, SocketBases& bases);
    struct Base {
        std::filesystem::path path;
        bool listed = false;
        std::optional<HeldFolder> folder;
        // The names there that a socket folder may have.
        std::vector<std::string> names;
    };
    std::vector<Base> bases_;
};
SocketFolderSweep remove_unnamed_socket_folders(std::string_view run_id, SocketBases& bases);

// The run folder's own socket, when it is bound there, and the lock its
// reporter holds from before it binds until it ends: whoever holds the lock
// may remove what stands at the socket's name.
inline constexpr std::string_view kRunSocketFile = "reporter.sock";
inline constexpr std::string_view kRunSocketLockFile = "reporter.sock.lock";

// Takes the lock of the run folder's socket without waiting: none while
// another process holds it; an error when the lock file cannot be had
// (another user's).
Result<std::optional<HeldLock>> try_lock_run_socket(const HeldFolder& run_dir);

// Removes the socket a reporter that is gone left at `reporter.sock`, the
// user's own, while holding its lock; true when one was removed. A live
// reporter's (its lock held), another user's, or anything but a socket
// stays.
Result<bool> remove_abandoned_run_socket(const HeldFolder& run_dir);

}  // namespace velmora
