#include "reporter/socket_address.hpp"

#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <fmt/format.h>

namespace velmora {

namespace fs = std::filesystem;

std::optional<std::string> held_socket_address(const HeldFolder& folder, const fs::path& name) {
    const std::string via = "/proc/self/fd/" + std::to_string(folder.fd());
    struct stat reached {}, held {};
    if (::stat(via.c_str(), &reached) != 0 || ::fstat(folder.fd(), &held) != 0) return std::nullopt;
    if (reached.st_dev != held.st_dev || reached.st_ino != held.st_ino) return std::nullopt;
    std::string address = via + "/" + name.string();
    if (address.size() >= sizeof(sockaddr_un::sun_path)) return std::nullopt;
    return address;
}

Result<PrivateSocketFolder> make_private_socket_folder(const fs::path& pattern) {
    const auto failed = [&pattern](const Error& e) {
        return e.context(fmt::format("Failed to create socket folder {}", pattern.string()));
    };
    std::string prefix = pattern.filename().string();
    if (prefix.ends_with("XXXXXX")) prefix.resize(prefix.size() - 6);
    auto parent = HeldFolder::open(pattern.parent_path());
    if (!parent) return failed(parent.error());
    auto made = make_private_folder(*parent, prefix);
    if (!made) return failed(made.error());
    const fs::path path = pattern.parent_path() / made->name;
    // Another user who put something at the name in the meantime cannot
    // hand over a folder of theirs, nor lead the socket elsewhere.
    if (!made->folder) return Error::msg(fmt::format("Socket folder {} is not a private folder of this user", path.string()));
    return PrivateSocketFolder{std::move(*made->folder), path};
}

}  // namespace velmora
