#include "config/private_file.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace velmora {

namespace fs = std::filesystem;

namespace {

// The file a rewrite must replace: the target of a chain of links.
fs::path final_target(const fs::path& path) {
    fs::path current = path;
    for (int depth = 0; depth < 40; ++depth) {
        std::error_code ec;
        if (!fs::is_symlink(current, ec)) return current;
        fs::path next = fs::read_symlink(current, ec);
        if (ec) return current;
        current = next.is_absolute() ? next : current.parent_path() / next;
    }
    return current;
}

Status write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error::last_os();
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return ok_status();
}

}  // namespace

namespace {

// A sibling temporary file (mode 0600 from its first byte) holding `text`,
// flushed to disk; the caller moves it into place.
Result<std::string> write_temp_beside(const fs::path& target, std::string_view text) {
    const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
    std::string tmpl = (dir / ("." + target.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkstemp(tmpl.data());  // O_EXCL, mode 0600
    if (fd < 0) return Error::last_os().context(fmt::format("Failed to create {}", tmpl));
    auto fail = [&](Error err) -> Error {
        ::close(fd);
        ::unlink(tmpl.c_str());
        return err;
    };
    if (::fchmod(fd, 0600) != 0) return fail(Error::last_os().context(fmt::format("Failed to set mode of {}", tmpl)));
    if (auto st = write_all(fd, text); !st) return fail(st.error().context(fmt::format("Failed to write {}", tmpl)));
    if (::fsync(fd) != 0) return fail(Error::last_os().context(fmt::format("Failed to write {}", tmpl)));
    if (::close(fd) != 0) {
        Error err = Error::last_os().context(fmt::format("Failed to write {}", tmpl));
        ::unlink(tmpl.c_str());
        return err;
    }
    return tmpl;
}

// Makes a rename or link in `dir` durable.
void sync_directory(const fs::path& dir) {
    if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
}

fs::path parent_or_dot(const fs::path& path) { return path.has_parent_path() ? path.parent_path() : fs::path("."); }

}  // namespace

Status write_private_file(const fs::path& path, std::string_view text) {
    const fs::path target = final_target(path);
    auto tmp = write_temp_beside(target, text);
    if (!tmp) return std::move(tmp).take_error();
    if (::rename(tmp->c_str(), target.c_str()) != 0) {
        Error err = Error::last_os().context(fmt::format("Failed to replace {}", target.string()));
        ::unlink(tmp->c_str());
        return err;
    }
    sync_directory(parent_or_dot(target));
    return ok_status();
}

Status write_new_private_file(const fs::path& path, std::string_view text) {
    auto tmp = write_temp_beside(path, text);
    if (!tmp) return std::move(tmp).take_error();
    // link() never replaces an existing name, and the file appears whole.
    if (::link(tmp->c_str(), path.c_str()) != 0) {
        const int code = errno;
        ::unlink(tmp->c_str());
        if (code == EEXIST) return Error::os(code);
        return Error::os(code).context(fmt::format("Failed to create {}", path.string()));
    }
    ::unlink(tmp->c_str());
    sync_directory(parent_or_dot(path));
    return ok_status();
}

}  // namespace velmora
