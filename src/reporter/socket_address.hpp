#pragma once
// Where the reporter's socket is bound when its run folder's path is too
// long for a socket address: a private folder made for it.

#include <filesystem>
#include <optional>
#include <string>

#include "common/held_folder.hpp"
#include "common/result.hpp"

namespace velmora {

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
