#pragma once
// Where the reporter's socket is bound when its run folder's path is too
// long for a socket address: a private folder made for it.

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "files/held_folder.hpp"
#include "files/marked_folder.hpp"
#include "basics/result.hpp"

namespace velmora {

// A folder of its own for a socket whose run folder's path is too long for
// a socket address: a marked folder (mode 0700, held open, checked to be a
// private folder of this user) "velmora-<run id>-XXXXXX" in the first of
// the fallback bases (socket_fallback_bases) where no other user can
// rename anything on the way (HeldFolder::open_private), so that nobody else can
// be listening there first, reach the socket, or move the folder away and
// build the same path to a socket of theirs. `path` is the folder's, from
// the resolved base. When no base qualifies, or making the folder fails in each, an
// error names each one tried and why.
struct PrivateSocketFolder {
    HeldFolder base;
    MarkedFolder made;
    std::filesystem::path path;
};
Result<PrivateSocketFolder> make_private_socket_folder(std::string_view run_id);

namespace detail {
// A seam for tests: when set, runs once a socket folder and its mark are
// made, before anything names the folder, so that a test can kill the
// process in that state. Never set by the program.
extern std::atomic<void (*)()> on_socket_folder_marked;
}  // namespace detail

}  // namespace velmora
