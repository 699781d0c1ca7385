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
    std::string made = pattern.string();
    if (::mkdtemp(made.data()) == nullptr)
        return Error::last_os().context(fmt::format("Failed to create socket folder {}", pattern.string()));
    auto held = HeldFolder::open(made);
    struct stat st {};
    if (held && ::fstat(held->fd(), &st) != 0) held = Error::last_os();
    if (!held) {
        ::rmdir(made.c_str());
        return held.error().context(fmt::format("Failed to check socket folder {}", made));
    }
    // What the name leads to now is checked, not what mkdtemp made: another
    // user who swapped it in the meantime cannot hand over a folder of theirs.
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
        return Error::msg(fmt::format("Socket folder {} is not a private folder of this user", made));
    return PrivateSocketFolder{std::move(*held), made};
}

}  // namespace velmora
