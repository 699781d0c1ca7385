#pragma once
// Where the reporter's socket is bound. A Unix socket is bound by name
// (there is no bind below a descriptor), and a name that runs through the
// run folder's path is looked up again at the bind: a run folder named
// through a link that was re-pointed since it was opened would get its
// socket elsewhere. The name goes through /proc instead, where the folder
// held open is reached by its descriptor.

#include <filesystem>
#include <optional>
#include <string>

#include "common/held_folder.hpp"
#include "common/result.hpp"

namespace velmora {

// "/proc/self/fd/<descriptor>/<name>", which names `name` in the held
// folder itself, wherever its path leads now: when /proc is mounted (it
// reaches that very folder) and the address fits a socket address. None
// otherwise, for the caller to bind by path.
std::optional<std::string> held_socket_address(const HeldFolder& folder, const std::filesystem::path& name);

// A folder of its own for a socket whose run folder's path is too long for
// a socket address: made by mkdtemp from `pattern` (a path ending in
// "XXXXXX", in the temporary folder, which others may write in too) with
// mode 0700, held open and checked to be a private folder of this user, so
// that nobody else can be listening there first or reach the socket.
struct PrivateSocketFolder {
    HeldFolder folder;
    std::filesystem::path path;
};
Result<PrivateSocketFolder> make_private_socket_folder(const std::filesystem::path& pattern);

}  // namespace velmora
