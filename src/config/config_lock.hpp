#pragma once
// The lock that serialises every read-change-write of the per-user
// configuration file, so that concurrent `login` and `logout` commands each
// land their change instead of the last writer silently winning.

#include <filesystem>

#include "files/held_folder.hpp"
#include "basics/result.hpp"

namespace velmora {

// An exclusive advisory lock (flock) on "<config file>.lock" beside the
// file, held until the value is destroyed.
class ConfigLock {
public:
    // Waits until the lock of the file `config_name` of the held config
    // folder is ours: "<name>.lock", reached from the folder, never through
    // a link. It is created (mode 0600) when missing.
    static Result<ConfigLock> acquire(const HeldFolder& folder, const std::filesystem::path& config_name);

    ConfigLock(ConfigLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    ConfigLock& operator=(ConfigLock&&) = delete;
    ConfigLock(const ConfigLock&) = delete;
    ~ConfigLock();

private:
    explicit ConfigLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace velmora
