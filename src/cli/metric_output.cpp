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
#include "common/temp_file.hpp"
#include "common/text.hpp"
#include "common/file_error.hpp"

namespace velmora {

namespace {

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

PendingOutput::PendingOutput(PendingOutput&& other) noexcept
    : target_(std::move(other.target_)),
      replacement_(std::exchange(other.replacement_, std::nullopt)),
      spool_(std::exchange(other.spool_, std::nullopt)) {}

PendingOutput::~PendingOutput() {
    if (replacement_) abandon_file_replacement(*replacement_);
}

Result<PendingOutput> PendingOutput::begin(std::string target) {
    if (target != "-") {
        auto replacement = begin_file_replacement(target);
        if (!replacement) return std::move(replacement).take_error();
        if (*replacement) return PendingOutput(std::move(target), std::move(*replacement), std::nullopt);
    }
    auto spool = TempFile::create();
    if (!spool) return std::move(spool).take_error();
    return PendingOutput(std::move(target), std::nullopt, std::move(*spool));
}

Status PendingOutput::write(std::string_view bytes) {
    if (replacement_) return write_all_fd(replacement_->fd, bytes);
    return spool_->append(bytes);
}

std::filesystem::path PendingOutput::file() const {
    return replacement_ ? std::filesystem::path(replacement_->temp) : spool_->reopen_path();
}

Error PendingOutput::describe_failure(const Error& error) const {
    if (!error.is_os()) return error;
    return replacement_ ? file_error(error, "write", target_) : temp_file_write_error(error);
}

Status PendingOutput::commit() {
    // The size as the file has it: the HTTP client fills it through a
    // descriptor of its own.
    struct stat st {};
    const int fd = replacement_ ? replacement_->fd : spool_->fd();
    if (::fstat(fd, &st) != 0) return describe_failure(Error::last_os());
    if (replacement_) {
        Status s = commit_file_replacement(*replacement_);
        replacement_.reset();
        if (!s) return s;
    } else if (target_ == "-") {
        return copy_file_to_stdout(fd);
    } else {
        // A FIFO or a device: opened only now that the data is complete.
        const int out = ::open(target_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (out < 0) return file_error(Error::last_os(), "create", target_);
        Status s = copy_file_to_fd(fd, out);
        if (::close(out) != 0 && s) s = Error::last_os();
        if (!s) return file_error(s.error(), "write", target_);
    }
    std::fprintf(stderr, "Wrote %llu bytes to %s\n", static_cast<unsigned long long>(st.st_size), target_.c_str());
    return ok_status();
}

Status write_to_target(const std::string& target, std::string_view bytes) {
    if (target == "-") return write_stdout(bytes);
    auto out = PendingOutput::begin(target);
    if (!out) return std::move(out).take_error();
    if (Status s = out->write(bytes); !s) return out->describe_failure(s.error());
    return out->commit();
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
