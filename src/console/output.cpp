#include "console/output.hpp"
#include "basics/file_error.hpp"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace velmora {

namespace {

Error stdout_error(const Error& cause) { return file_error(cause, "write", "standard output"); }

// Which of descriptors 0, 1 and 2 were closed at start: set before any
// thread starts, read after.
bool closed_at_start[3] = {false, false, false};

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Where the kernel cannot copy (an output opened for appending, on older
// kernels; some terminals and file systems): through a buffer of our own.
Status copy_through_buffer(int from, int to, std::uint64_t offset, std::uint64_t end) {
    std::vector<char> buffer(std::size_t(1) << 20);
    while (offset < end) {
        const std::size_t want = std::size_t(std::min<std::uint64_t>(buffer.size(), end - offset));
        const ssize_t n = ::pread(from, buffer.data(), want, off_t(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Error::last_os();
        if (n == 0) return Error::os(EIO);  // the file ended before its size
        if (Status s = write_all_fd(to, std::string_view(buffer.data(), std::size_t(n))); !s) return s;
        offset += std::uint64_t(n);
    }
    return ok_status();
}

}  // namespace

Status write_text(std::FILE* out, std::string_view text) {
    errno = 0;
    if ((!text.empty() && std::fwrite(text.data(), 1, text.size(), out) != text.size()) || std::fflush(out) != 0) {
        const int code = errno != 0 ? errno : EIO;
        std::clearerr(out);
        return file_error(Error::os(code), "write", out == stdout ? "standard output" : "standard error");
    }
    return ok_status();
}

Status write_stdout(std::string_view text) { return write_text(stdout, text); }

void hold_closed_standard_streams() {
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        closed_at_start[fd] = true;
        // The lowest free number: this one, as the ones below it are open.
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0 && null != fd) {
            ::dup2(null, fd);
            ::close(null);
        }
    }
}

Status check_standard_output() {
    if (closed_at_start[STDOUT_FILENO]) return stdout_error(Error::os(EBADF));
    return ok_status();
}

Status check_output_target(const std::string& target) {
    if (target == "-") return check_standard_output();
    if (!closed_at_start[0] && !closed_at_start[1] && !closed_at_start[2]) return ok_status();
    namespace fs = std::filesystem;
    // The folders that list this process's descriptors: its own, and each
    // of its threads' (they share one table).
    std::vector<struct stat> fd_folders;
    auto add_folder = [&fd_folders](const fs::path& folder) {
        struct stat st {};
        if (::stat(folder.c_str(), &st) == 0) fd_folders.push_back(st);
    };
    add_folder("/proc/self/fd");
    add_folder("/proc/thread-self/fd");
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) add_folder(task.path() / "fd");
    fs::path step = target;
    // The kernel's own bound on a chain of links. Each name is checked
    // before its link is read: a held stream's link reads as the null
    // device it is open on.
    for (int depth = 0; depth < 40; ++depth) {
        const fs::path folder = step.has_parent_path() ? step.parent_path() : fs::path(".");
        const std::string name = step.filename().string();
        struct stat st {};
        if (name.size() == 1 && name[0] >= '0' && name[0] <= '2' && closed_at_start[name[0] - '0'] &&
            ::stat(folder.c_str(), &st) == 0) {
            for (const auto& fds : fd_folders)
                if (same_file(st, fds)) return stdout_error(Error::os(EBADF));
        }
        const fs::path next = fs::read_symlink(step, ec);
        if (ec) return ok_status();
        step = next.is_absolute() ? next : folder / next;
    }
    return ok_status();
}

void write_line(std::FILE* out, std::string_view line) {
    std::string text;
    text.reserve(line.size() + 1);
    text.append(line);
    text += '\n';
    (void)write_text(out, text);
}

Status write_all_fd(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Error::last_os();
        if (n == 0) return Error::os(EIO);
        bytes.remove_prefix(std::size_t(n));
    }
    return ok_status();
}

Status copy_file_to_fd(int from, int to) {
    struct stat st {};
    if (::fstat(from, &st) != 0) return Error::last_os();
    const auto end = std::uint64_t(st.st_size);
    off_t offset = 0;
    while (std::uint64_t(offset) < end) {
        const std::size_t chunk = std::size_t(std::min<std::uint64_t>(end - std::uint64_t(offset), 1u << 30));
        const ssize_t n = ::sendfile(to, from, &offset, chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EINVAL || errno == ENOSYS)) return copy_through_buffer(from, to, std::uint64_t(offset), end);
        if (n < 0) return Error::last_os();
        if (n == 0) return Error::os(EIO);  // the file ended before its size
    }
    return ok_status();
}

Status copy_file_to_stdout(int from) {
    if (std::fflush(stdout) != 0) {
        const int code = errno != 0 ? errno : EIO;
        std::clearerr(stdout);
        return stdout_error(Error::os(code));
    }
    Status s = copy_file_to_fd(from, STDOUT_FILENO);
    if (!s) return stdout_error(s.error());
    return s;
}

}  // namespace velmora
