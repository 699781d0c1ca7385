#include "reporter/socket_address.hpp"

#include <cstdlib>
#include <string>

#include <fmt/format.h>

namespace velmora {

namespace fs = std::filesystem;

Result<PrivateSocketFolder> make_private_socket_folder(const fs::path& pattern) {
    const auto failed = [&pattern](const Error& e) {
        return e.context(fmt::format("Failed to create socket folder {}", pattern.string()));
    };
    std::string prefix = pattern.filename().string();
    if (prefix.ends_with("XXXXXX")) prefix.resize(prefix.size() - 6);
    auto parent = HeldFolder::open(pattern.parent_path());
    if (!parent) return failed(parent.error());
    auto made = parent->make_private_folder(prefix);
    if (!made) return failed(made.error());
    const fs::path path = pattern.parent_path() / made->name;
    // Another user who put something at the name in the meantime cannot
    // hand over a folder of theirs, nor lead the socket elsewhere.
    if (!made->folder) return Error::msg(fmt::format("Socket folder {} is not a private folder of this user", path.string()));
    return PrivateSocketFolder{std::move(*made->folder), path};
}

}  // namespace velmora
