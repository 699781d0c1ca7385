#pragma once
// A child process whose command line is that of a run's reporter
// ("... reporter --run-id ID"), for the liveness tests.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace velmora::testing {

class ReporterLookalike {
public:
    explicit ReporterLookalike(const char* run_id) {
        pid_ = ::fork();
        if (pid_ == 0) {
            ::execl("/usr/bin/python3", "python3", "-c", "import time; time.sleep(30)", "reporter", "--run-id",
                    run_id, (char*)nullptr);
            ::_exit(127);
        }
        // Until the exec has happened the child still shows our command line.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            std::ifstream in("/proc/" + std::to_string(pid_) + "/cmdline", std::ios::binary);
            std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (cmdline.find(run_id) != std::string::npos) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~ReporterLookalike() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

}  // namespace velmora::testing
