#include "reporter/file_watcher.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "logging/log.hpp"
#include "reporter/log_target.hpp"
#include "sync_state/state_files.hpp"

namespace velmora {

namespace {

// Creation, new data, and a file renamed into place all mean the log has
// content worth uploading; reads, attribute changes and removals do not.
constexpr uint32_t kWatchMask = IN_CREATE | IN_MODIFY | IN_MOVED_TO;

}  // namespace

Result<std::unique_ptr<FileWatcher>> FileWatcher::create(std::string file_name,
                                                         std::function<void()> on_change) {
    int ifd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (ifd < 0) return Error::last_os();
    int wfd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wfd < 0) {
        Error e = Error::last_os();
        close(ifd);
        return e;
    }
    return std::unique_ptr<FileWatcher>(
        new FileWatcher(ifd, wfd, std::move(file_name), std::move(on_change)));
}

FileWatcher::FileWatcher(int inotify_fd, int wake_fd, std::string file_name,
                         std::function<void()> on_change)
    : inotify_fd_(inotify_fd),
      wake_fd_(wake_fd),
      file_name_(std::move(file_name)),
      on_change_(std::move(on_change)) {}

FileWatcher::~FileWatcher() {
    if (thread_.joinable()) {
        uint64_t one = 1;
        // A failed write can only mean the counter is saturated: already woken.
        [[maybe_unused]] ssize_t n = write(wake_fd_, &one, sizeof one);
        thread_.join();
    }
    close(inotify_fd_);
    close(wake_fd_);
}

Status FileWatcher::watch(const std::filesystem::path& folder) {
    if (inotify_add_watch(inotify_fd_, folder.c_str(), kWatchMask | IN_ONLYDIR) < 0) {
        return Error::last_os();
    }
    thread_ = std::thread([this] { run(); });
    return ok_status();
}

void FileWatcher::run() {
    alignas(struct inotify_event) char buf[16384];
    for (;;) {
        pollfd fds[2] = {{inotify_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents != 0) return;
        if ((fds[0].revents & POLLIN) == 0) {
            if (fds[0].revents != 0) return;  // the descriptor broke
            continue;
        }
        ssize_t n = read(inotify_fd_, buf, sizeof buf);
        if (n <= 0) {
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            return;
        }
        for (ssize_t off = 0; off < n;) {
            const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
            off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
            // An overflowed queue carries no name: it is an error event.
            if (ev->mask & IN_Q_OVERFLOW) continue;
            if ((ev->mask & kWatchMask) == 0 || ev->len == 0) continue;
            if (file_name_ != ev->name) continue;
            on_change_();
        }
    }
}

std::unique_ptr<FileWatcher> watch_console_log(const HeldFolder& run_dir, std::function<void()> notify) {
    const std::filesystem::path console_log = kConsoleLogFile;
    auto created = FileWatcher::create(console_log.filename().string(), std::move(notify));
    if (!created) {
        log::warn(kReporterLog, "Failed to create file watcher: {} — falling back to polling",
                  created.error().display());
        return nullptr;
    }
    auto watcher = std::move(*created);
    // The watch takes the folder by a name: the descriptor of the `files`
    // folder held open, as /proc names it, so that a folder renamed or a
    // link re-pointed since changes nothing watched; where /proc is not
    // mounted, where that folder lies (no part of that a link).
    const std::filesystem::path folder = run_dir / console_log.parent_path();
    auto made = run_dir.open_folder(console_log.parent_path(), Open::Create);
    std::optional<std::string> via = made ? made->proc_path() : std::nullopt;
    auto where = via ? Result<std::filesystem::path>(std::filesystem::path(*via))
                     : made ? made->resolved_path() : Result<std::filesystem::path>(made.error());
    Status watching = where ? watcher->watch(*where) : Status(where.error());
    if (!watching) {
        log::warn(kReporterLog, "Failed to set up file watcher for {}: {}", folder.string(),
                  watching.error().display());
        return nullptr;
    }
    log::info(kReporterLog, "Watching {} for log file changes", folder.string());
    return watcher;
}

}  // namespace velmora
