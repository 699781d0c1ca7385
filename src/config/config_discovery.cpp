#include "config/config_discovery.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <mutex>
#include <set>
#include <string_view>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/fixed_name_file.hpp"
#include "common/held_folder.hpp"
#include "common/read_file.hpp"
#include "common/visible_text.hpp"
#include "config/environment.hpp"

namespace velmora {

namespace fs = std::filesystem;

namespace {

// A status query that follows symbolic links: a directory exists, a dangling
// link does not.
bool path_exists(const fs::path& path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

std::optional<fs::path> working_directory() {
    std::string buffer(4096, '\0');
    while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
        if (errno != ERANGE) return std::nullopt;
        buffer.resize(buffer.size() * 2);
    }
    buffer.resize(std::char_traits<char>::length(buffer.c_str()));
    return fs::path(buffer);
}

// Settings files are resolved several times per command; each warning is
// shown once per process.
void warn_once(const fs::path& path, const std::string& text) {
    static std::mutex mu;
    static std::set<fs::path> warned;
    std::lock_guard lock(mu);
    if (!warned.insert(path).second) return;
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
}

// The status of what `path` leads to, taken from a descriptor opened on it:
// O_PATH needs no read permission, and waits on or starts nothing.
std::optional<struct stat> opened_status(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    const bool known = ::fstat(fd, &st) == 0;
    ::close(fd);
    if (!known) return std::nullopt;
    return st;
}

// A project file that another user owns or may write is never used; the
// per-user file and the one VELMORA_CONFIG names are the user's own choice.
bool is_project_config_file(const fs::path& path) {
    if (auto explicit_path = env_var("VELMORA_CONFIG"); explicit_path && fs::path(*explicit_path) == path) return false;
    if (auto home = home_dir(); home && *home / ".velmora" / "config.toml" == path) return false;
    return true;
}

// The per-user file, read through its held folder (VELMORA_CONFIG naming
// it takes it as a named file).
bool is_user_config_file(const fs::path& path) {
    if (auto explicit_path = env_var("VELMORA_CONFIG"); explicit_path && fs::path(*explicit_path) == path) return false;
    auto file = config_file_path();
    return file && *file == path;
}

void warn_ignored(const fs::path& path, const std::string& reason) {
    warn_once(path, fmt::format("velmora: warning: ignoring {} ({})\n", visible_text(path.string()), reason));
}

// The rest of an open settings file, as UTF-8 text of a bounded size.
Result<std::string> read_settings_text(int fd) {
    std::string text;
    char buffer[16384];
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error::last_os();
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.size() > kMaxTextFileBytes) return Error::msg(fmt::format("larger than {} bytes", kMaxTextFileBytes));
    }
    if (!is_valid_utf8(text)) return Error::msg("stream did not contain valid UTF-8");
    return text;
}

// A buffer as large as the system says an entry of its user or group
// databases may need.
std::vector<char> entry_buffer(int which) {
    const long size = ::sysconf(which);
    return std::vector<char>(size > 0 ? std::size_t(size) : 16384);
}

std::optional<std::string> login_name_of(uid_t uid) {
    std::vector<char> buffer = entry_buffer(_SC_GETPW_R_SIZE_MAX);
    passwd entry{};
    passwd* found = nullptr;
    int err = 0;
    while ((err = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found)) == ERANGE)
        buffer.resize(buffer.size() * 2);
    if (err != 0 || found == nullptr || found->pw_name == nullptr) return std::nullopt;
    return std::string(found->pw_name);
}

// Whether every entry of the password database but the user's and root's
// has another primary group than `gid`; false where the database cannot
// be read to its end. The database is walked through one process-wide
// position, so one walk at a time.
bool primary_group_of_no_one_else(gid_t gid, uid_t uid) {
    static std::mutex mu;
    std::lock_guard lock(mu);
    std::vector<char> buffer = entry_buffer(_SC_GETPW_R_SIZE_MAX);
    ::setpwent();
    bool alone = true;
    for (;;) {
        passwd entry{};
        passwd* found = nullptr;
        const int err = ::getpwent_r(&entry, buffer.data(), buffer.size(), &found);
        if (err == ERANGE) {
            // The entry is read again into a larger buffer.
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (err == ENOENT) break;
        if (err != 0 || found == nullptr) {
            alone = false;
            break;
        }
        if (found->pw_gid == gid && found->pw_uid != uid && found->pw_uid != 0) {
            alone = false;
            break;
        }
    }
    ::endpwent();
    return alone;
}

// Whether `gid` is the private group of the user `uid`, as systems that
// give each user a group of their own make it: named as the user, with no
// member but the user (root, who may write anything, is no other member),
// and no other user's primary group. A team's group that is also the
// user's primary group lets every member write what the user's umask 002
// leaves group-writable.
bool is_private_group_of(gid_t gid, uid_t uid) {
    const auto login = login_name_of(uid);
    if (!login) return false;
    std::vector<char> buffer = entry_buffer(_SC_GETGR_R_SIZE_MAX);
    group entry{};
    group* found = nullptr;
    int err = 0;
    while ((err = ::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found)) == ERANGE)
        buffer.resize(buffer.size() * 2);
    if (err != 0 || found == nullptr || found->gr_name == nullptr || *login != found->gr_name) return false;
    for (char** member = found->gr_mem; member != nullptr && *member != nullptr; ++member)
        if (*login != *member && std::string_view(*member) != "root") return false;
    return primary_group_of_no_one_else(gid, uid);
}

// Opens a settings file for reading: a regular file only, never waited on.
Result<int> open_settings_file(const fs::path& path) {
    auto opened = open_regular_file(path);
    if (!opened && opened.error().os_code() == EISDIR) return Error::msg("not a regular file");
    return opened;
}

}  // namespace

std::optional<std::string> untrusted_file_reason(const struct stat& st, uid_t uid) {
    if (st.st_uid != uid && st.st_uid != 0) return "owned by another user";
    if ((st.st_mode & S_IWOTH) != 0 || ((st.st_mode & S_IWGRP) != 0 && !is_private_group_of(st.st_gid, uid)))
        return "writable by other users";
    return std::nullopt;
}

Result<std::optional<fs::path>> find_config_file() {
    if (auto explicit_path = env_var("VELMORA_CONFIG")) {
        fs::path candidate(*explicit_path);
        if (path_exists(candidate)) return std::optional<fs::path>(candidate);
    }
    if (auto cwd = working_directory()) {
        fs::path dir = *cwd;
        while (true) {
            fs::path candidate = dir / "velmora.toml";
            // A project file can carry a key that runs are then sent under:
            // one another user could have planted or changed is skipped.
            // Judged on what was opened, and judged again when it is read.
            if (auto st = opened_status(candidate)) {
                auto reason = untrusted_file_reason(*st, ::geteuid());
                if (!reason) return std::optional<fs::path>(candidate);
                warn_ignored(candidate, *reason);
            }
            if (!dir.has_relative_path()) break;  // the root has been tried
            dir = dir.parent_path();
        }
    }
    auto folder = open_config_folder();
    if (!folder) {
        if (folder.error().is_another_users()) return std::move(folder).take_error();
        return std::optional<fs::path>();
    }
    if (!*folder) return std::optional<fs::path>();
    auto file = (*folder)->owned(kConfigFileName, Whose::Everything);
    if (!file) {
        if (file.error().is_another_users()) return std::move(file).take_error();
        return std::optional<fs::path>();
    }
    if (!file->exists()) return std::optional<fs::path>();
    // The user's own file is used regardless; they are told so they can
    // fix it.
    if (auto reason = untrusted_file_reason(file->status(), ::geteuid()))
        warn_once(file->shown(), fmt::format("velmora: warning: {} is {}\n", visible_text(file->shown().string()), *reason));
    return std::optional<fs::path>(file->shown());
}

Result<std::string> read_text_file(const fs::path& path) {
    auto opened = open_settings_file(path);
    if (!opened) return std::move(opened).take_error();
    auto text = read_settings_text(*opened);
    ::close(*opened);
    return text;
}

Result<std::string> read_settings_file(const OwnedName& file) {
    if (!file.exists()) return Error::os(ENOENT);
    if (S_ISDIR(file.status().st_mode)) return Error::os(EISDIR);
    if (!S_ISREG(file.status().st_mode)) return Error::msg("not a regular file");
    auto opened = file.open(O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (!opened) return std::move(opened).take_error();
    const int fd = *opened;
    if (const int flags = ::fcntl(fd, F_GETFL); flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    auto text = read_settings_text(fd);
    ::close(fd);
    return text;
}

Result<std::string> read_config_file(const fs::path& path) {
    if (is_user_config_file(path)) {
        auto folder = open_config_folder();
        if (!folder) return std::move(folder).take_error();
        if (!*folder) return Error::os(ENOENT);
        auto file = (*folder)->owned(kConfigFileName, Whose::Everything);
        if (!file) return std::move(file).take_error();
        return read_settings_file(*file);
    }
    auto opened = open_settings_file(path);
    if (!opened) return std::move(opened).take_error();
    const int fd = *opened;
    // The name may lead elsewhere by now than when it was found: the file
    // read is judged, by its descriptor, before a byte of it is used.
    if (is_project_config_file(path)) {
        struct stat st {};
        std::optional<std::string> reason;
        if (::fstat(fd, &st) != 0)
            reason = Error::last_os().display();
        else
            reason = untrusted_file_reason(st, ::geteuid());
        if (reason) {
            ::close(fd);
            warn_ignored(path, *reason);
            return Error::msg(*reason);
        }
    }
    auto text = read_settings_text(fd);
    ::close(fd);
    return text;
}

std::optional<std::string> read_netrc_file() {
    auto home = home_dir();
    if (!home) return std::nullopt;
    auto held_home = HeldFolder::open(*home);
    if (!held_home) return std::nullopt;
    const fs::path shown = *home / ".netrc";
    auto file = held_home->owned(".netrc", Whose::Everything);
    if (!file) {
        if (file.error().is_another_users()) warn_ignored(shown, "owned by another user");
        return std::nullopt;
    }
    if (!file->exists() || !S_ISREG(file->status().st_mode)) return std::nullopt;
    // Whoever may write it decides which account the user's exports read.
    if (auto reason = untrusted_file_reason(file->status(), ::geteuid())) {
        warn_ignored(shown, *reason);
        return std::nullopt;
    }
    auto opened = file->open(O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (!opened) return std::nullopt;
    auto text = read_to_end(*opened);
    ::close(*opened);
    if (!text) return std::nullopt;
    return std::move(*text);
}

Result<FileConfig> load_file_config() {
    auto found = find_config_file();
    if (!found) return std::move(found).take_error();
    return load_file_config(*found);
}

Result<FileConfig> load_file_config(const std::optional<fs::path>& path) {
    if (!path) return FileConfig{};
    auto text = read_config_file(*path);
    if (!text) {
        // Another user's file is refused, never taken for an empty one: the
        // command would go on without the user's own settings.
        if (text.error().is_another_users()) return std::move(text).take_error();
        return FileConfig{};
    }
    auto config = deserialize_file_config(*text);
    if (!config) return FileConfig{};
    return std::move(config).value();
}

Result<fs::path> config_dir() {
    auto home = home_dir();
    if (!home) return Error::msg(kNoHomeDirectory);
    return *home / ".velmora";
}

Result<fs::path> config_file_path() {
    auto dir = config_dir();
    if (!dir) return dir;
    return *dir / "config.toml";
}

Result<std::optional<HeldFolder>> open_config_folder() {
    auto home = home_dir();
    if (!home) return Error::msg(kNoHomeDirectory);
    auto held_home = HeldFolder::open(*home);
    if (!held_home) {
        if (held_home.error().os_code() == ENOENT) return std::optional<HeldFolder>();
        return std::move(held_home).take_error();
    }
    auto name = held_home->owned(".velmora", Whose::Everything);
    if (!name) return std::move(name).take_error();
    if (!name->exists()) return std::optional<HeldFolder>();
    auto folder = name->open_folder();
    if (!folder) return std::move(folder).take_error();
    return std::optional<HeldFolder>(std::move(*folder));
}

Result<HeldFolder> create_config_folder() {
    auto home = home_dir();
    if (!home) return Error::msg(kNoHomeDirectory);
    auto held_home = HeldFolder::create(*home);
    if (!held_home) return std::move(held_home).take_error();
    for (int attempt = 0;; ++attempt) {
        auto name = held_home->owned(".velmora", Whose::Everything);
        if (!name) return std::move(name).take_error();
        if (name->exists() || attempt > 0) return name->open_folder();
        // The folder holds API keys: never open to others, whatever the
        // umask. Made where the name leads (the target of the user's own
        // link), then judged as anything found there.
        auto made = name->folder_to_write().open_folder(name->name(), Open::Create, 0700);
        if (!made) return std::move(made).take_error();
    }
}

}  // namespace velmora
