#include "cli/metric_output.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "common/output.hpp"
#include "common/text.hpp"
#include "common/file_error.hpp"

namespace velmora {

namespace {

Status write_all(int fd, std::string_view bytes) {
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Error::last_os();
        if (n == 0) return Error::os(EIO);
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return ok_status();
}

// A temporary file's name, once it exists, for the signal thread.
struct MadeTemp {
    std::mutex mu;
    std::string path;
};

mode_t new_file_mode() {
    mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

Status write_directly(const std::string& path, std::string_view bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return file_error(Error::last_os(), "create", path);
    Status s = write_all(fd, bytes);
    if (::close(fd) != 0 && s) s = Error::last_os();
    if (!s) return file_error(s.error(), "write", path);
    return s;
}

}  // namespace

std::string output_file_slug(std::string_view name) {
    std::string out;
    bool in_run = false;
    for (std::size_t i = 0; i < name.size();) {
        char32_t c = next_utf8_scalar(name, i);
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_';
        if (keep) {
            out += static_cast<char>(c);
            in_run = false;
        } else if (!in_run) {
            out += '_';
            in_run = true;
        }
    }
    std::size_t first = out.find_first_not_of('_');
    if (first == std::string::npos) return "output";
    std::size_t last = out.find_last_not_of('_');
    return out.substr(first, last - first + 1);
}

std::string default_export_target(std::string_view format, std::string_view stem) {
    if (format == "arrow_stream") return fmt::format("{}.arrows", stem);
    if (format == "json" || format == "csv") return "-";
    return fmt::format("{}.{}", stem, format);
}

Result<std::optional<FileReplacement>> begin_file_replacement(const std::string& path) {
    std::string target = path;
    mode_t mode = new_file_mode();
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) return std::optional<FileReplacement>{};
        mode = st.st_mode & 07777;
        // Through a symbolic link the linked file is replaced, not the link.
        struct stat lst {};
        if (::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
            std::error_code ec;
            auto real = std::filesystem::canonical(path, ec);
            if (ec) return file_error(Error::os(ec.value()), "resolve", path);
            target = real.string();
        }
    }
    std::filesystem::path p(target);
    std::string dir = p.has_parent_path() ? p.parent_path().string() : ".";
    std::string pattern = (std::filesystem::path(dir) / ("." + p.filename().string() + ".velmora-XXXXXX")).string();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    // Listening before the file exists, and naming it to the signal thread
    // under the lock it was made under, leaves no moment in which a signal
    // ends the process with the file left behind.
    auto made = std::make_shared<MadeTemp>();
    SignalListener on_signal(SignalPlan{
        .signals = {SIGINT, SIGTERM, SIGHUP},
        .on_first =
            [made](int signal) {
                {
                    std::lock_guard lock(made->mu);
                    if (!made->path.empty()) ::unlink(made->path.c_str());
                }
                end_process_by_signal(signal);
            },
    });
    std::unique_lock lock(made->mu);
    int fd = ::mkostemp(name.data(), O_CLOEXEC);
    // Named by the file the user asked for: the temporary name is ours.
    if (fd < 0) return file_error(Error::last_os(), "create", path);
    made->path = name.data();
    lock.unlock();
    return std::optional<FileReplacement>(
        FileReplacement{std::move(target), std::string(name.data()), mode, fd, std::move(on_signal)});
}

Status commit_file_replacement(FileReplacement& r) {
    Status s = ok_status();
    if (::fchmod(r.fd, r.mode) != 0) s = file_error(Error::last_os(), "write", r.target);
    if (::close(r.fd) != 0 && s) s = file_error(Error::last_os(), "write", r.target);
    r.fd = -1;
    if (s && ::rename(r.temp.c_str(), r.target.c_str()) != 0) s = file_error(Error::last_os(), "replace", r.target);
    if (!s) ::unlink(r.temp.c_str());
    r.removes_temp_on_signal.reset();
    return s;
}

void abandon_file_replacement(FileReplacement& r) {
    if (r.fd >= 0) ::close(r.fd);
    r.fd = -1;
    ::unlink(r.temp.c_str());
    r.removes_temp_on_signal.reset();
}

Status replace_file_contents(const std::string& path, std::string_view bytes) {
    auto replacement = begin_file_replacement(path);
    if (!replacement) return std::move(replacement).take_error();
    if (!*replacement) return write_directly(path, bytes);
    FileReplacement& r = **replacement;
    Status s = write_all(r.fd, bytes);
    if (!s) {
        abandon_file_replacement(r);
        return file_error(s.error(), "write", path);
    }
    return commit_file_replacement(r);
}

Status write_to_target(const std::string& target, std::string_view bytes) {
    if (target == "-") return write_stdout(bytes);
    Status s = replace_file_contents(target, bytes);
    if (!s) return s;
    std::fprintf(stderr, "Wrote %zu bytes to %s\n", bytes.size(), target.c_str());
    return ok_status();
}

Status write_json_output(const Json& value, const std::optional<std::string>& output) {
    std::string text = json_pretty(value);
    if (!output || *output == "-") {
        text += "\n";
        return write_stdout(text);
    }
    return write_to_target(*output, text);
}

}  // namespace velmora
