// The export's Ctrl-C watcher. The signal handler only writes a byte to a
// pipe (all it may safely do); a thread of its own reads the pipe, prints
// the notice and sets the flag, or ends the process on the second Ctrl-C.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>

#include "common/exit_process.hpp"
#include "export_wandb/export_options.hpp"

namespace velmora {

namespace {

int g_pipe_write = -1;

void on_sigint(int) {
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] auto n = ::write(g_pipe_write, &byte, 1);
    errno = saved;
}

void watch(int read_fd, CancelFlag flag) {
    for (;;) {
        char byte;
        const auto n = ::read(read_fd, &byte, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        if (flag->load()) exit_process(1);
        static constexpr char kNotice[] = "\nCtrl-C received, finishing in-flight downloads...\n";
        [[maybe_unused]] auto w = ::write(STDERR_FILENO, kNotice, sizeof kNotice - 1);
        flag->store(true);
    }
}

}  // namespace

void install_export_ctrl_c_handler(CancelFlag flag) {
    static std::once_flag once;
    std::call_once(once, [&] {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        g_pipe_write = fds[1];
        struct sigaction sa {};
        sa.sa_handler = on_sigint;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        if (::sigaction(SIGINT, &sa, nullptr) != 0) {
            ::close(fds[0]);
            ::close(fds[1]);
            g_pipe_write = -1;
            return;
        }
        std::thread(watch, fds[0], std::move(flag)).detach();
    });
}

}  // namespace velmora
