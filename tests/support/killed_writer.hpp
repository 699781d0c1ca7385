#pragma once
// A writer of a whole file stopped where a kill leaves its litter: a child
// process that writes a file through atomic_file and, once the content has
// its sibling's name and before the rename, runs a step of the test's
// (kills itself, or reports and waits to be killed).

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include "files/atomic_file.hpp"
#include "files/held_folder.hpp"

namespace velmora::testing::killed_writer {

// The descriptor a writer stopped at its rename reports on.
inline int g_ready = -1;

inline void kill_self() { ::kill(::getpid(), SIGKILL); }
inline void report_and_wait() {
    [[maybe_unused]] auto n = ::write(g_ready, "x", 1);
    for (;;) ::pause();
}

// A child that writes `target` below `dir` and, once the content has its
// sibling's name, runs `at_rename` (it never renames).
inline pid_t writer_stopped_at_rename(const std::filesystem::path& dir, const char* target, void (*at_rename)()) {
    const pid_t child = ::fork();
    if (child == 0) {
        detail::on_atomic_sibling_named.store(at_rename);
        auto folder = HeldFolder::open(dir);
        if (folder) (void)write_file_atomically(*folder, target, "never renamed");
        ::_exit(0);
    }
    return child;
}

// Whether a writer of `target` below `dir` was killed at its rename.
inline bool killed_at_rename(const std::filesystem::path& dir, const char* target) {
    const pid_t killed = writer_stopped_at_rename(dir, target, kill_self);
    int status = 0;
    return ::waitpid(killed, &status, 0) == killed && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// A writer of `target` below `dir` alive at its rename while this lives:
// its sibling is named and locked once this is made; killed as it goes.
class LiveWriter {
public:
    LiveWriter(const std::filesystem::path& dir, const char* target) {
        if (::pipe(ready_) != 0) return;
        g_ready = ready_[1];
        pid_ = writer_stopped_at_rename(dir, target, report_and_wait);
        char byte = 0;
        stopped_ = ::read(ready_[0], &byte, 1) == 1;
    }
    ~LiveWriter() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        for (int fd : ready_)
            if (fd >= 0) ::close(fd);
    }
    LiveWriter(const LiveWriter&) = delete;
    LiveWriter& operator=(const LiveWriter&) = delete;
    // Whether it reached its rename.
    bool stopped() const { return stopped_; }

private:
    int ready_[2] = {-1, -1};
    pid_t pid_ = -1;
    bool stopped_ = false;
};

inline std::set<std::string> names_in(const std::filesystem::path& dir) {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

}  // namespace velmora::testing::killed_writer
