#pragma once
// The folder of its own that a run's socket gets when the run folder is too
// deep for a socket address, as the run folder's `socket.path` names it.
// It follows the socket: a reporter that removes its socket removes both;
// one that ends without (Ctrl-C, a kill) leaves them, and a later reporter
// of the run, or its sync, removes them once no process holds the folder's
// mark (marked_folder.hpp).

#include <filesystem>
#include <optional>
#include <string_view>

#include "common/held_folder.hpp"
#include "common/result.hpp"

namespace velmora {

inline constexpr std::string_view kSocketPathFile = "socket.path";

// Removes the socket folder that the run folder's `socket.path` names when
// velmora made it and its reporter is gone, and then `socket.path` too (as
// when that folder is no longer there at all). Returns the folder removed;
// none when there was nothing to remove or it is not such a folder (a live
// reporter's, anything else); an error when it could not be removed.
Result<std::optional<std::filesystem::path>> remove_abandoned_socket_folder(const HeldFolder& run_dir);

}  // namespace velmora
