#pragma once
// Change notifications for one file, from inotify on a thread of its own.
// The reporter uses it on the run's console log so that new output is
// uploaded soon after the script writes it; the loop never blocks on it.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "files/held_folder.hpp"
#include "basics/result.hpp"

namespace velmora {

// Watches one folder (not recursively) and calls `on_change` for every
// creation of, or write to, the file named `file_name` in it. The callback
// runs on the watcher's thread; it must only hand the news on. Destroying the
// watcher stops the thread and destroys the callback.
class FileWatcher {
public:
    static Result<std::unique_ptr<FileWatcher>> create(std::string file_name,
                                                       std::function<void()> on_change);
    ~FileWatcher();
    FileWatcher(const FileWatcher&) = delete;
    FileWatcher& operator=(const FileWatcher&) = delete;

    // Starts watching `folder` (a link at its end followed, as the name
    // /proc gives a held folder is); call once.
    Status watch(const std::filesystem::path& folder);

private:
    FileWatcher(int inotify_fd, int wake_fd, std::string file_name,
                std::function<void()> on_change);
    void run();

    int inotify_fd_;
    int wake_fd_;
    std::string file_name_;
    std::function<void()> on_change_;
    std::thread thread_;
};

// Sets up the watcher for files/output.log below the run folder, creating
// `files` when missing (never through a link: a link there gets no watcher).
// Gives none when no watcher could be set up (the failure is logged); the
// caller then relies on its flush tick alone, and `notify` is destroyed, so a
// channel sender captured in it closes.
std::unique_ptr<FileWatcher> watch_console_log(const HeldFolder& run_dir, std::function<void()> notify);

}  // namespace velmora
