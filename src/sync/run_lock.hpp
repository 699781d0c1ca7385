#pragma once
// An exclusive hold on one run directory for the whole sync of that run, so
// that two `sync` processes never replay the same run at once (double
// batches, two stops, state files written by both).

#include <filesystem>
#include <optional>

#include "common/held_folder.hpp"
#include "common/result.hpp"

namespace velmora {

// The lock file inside a run directory. It stays on disk: removing it would
// let a third process lock a fresh file while the second still holds the
// old one.
inline constexpr const char* kSyncLockFileName = ".velmora-sync.lock";

class RunDirLock {
public:
    RunDirLock(RunDirLock&& other) noexcept;
    RunDirLock& operator=(RunDirLock&& other) noexcept;
    RunDirLock(const RunDirLock&) = delete;
    RunDirLock& operator=(const RunDirLock&) = delete;
    ~RunDirLock();

    // Takes the lock without waiting. Nothing (no value) when another
    // process holds it; an error when the lock file cannot be opened.
    static Result<std::optional<RunDirLock>> try_acquire(const HeldFolder& run_dir);

private:
    explicit RunDirLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace velmora
