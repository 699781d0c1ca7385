#include "config/config_discovery.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <string_view>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "files/open_path.hpp"
#include "files/held_folder.hpp"
#include "files/read_file.hpp"
#include "basics/visible_text.hpp"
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

constexpr const char* kProjectFileName = "velmora.toml";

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

// The project file `shown` right in `folder`, as judge() takes a settings
// file: another user's name there (a file, a link, a FIFO, a device), or a
// file another user could have changed, is ignored with a warning (a plain
// error: the search goes on, and a command goes on without it).
Result<OwnedName> judged_project_file(const HeldFolder& folder, const fs::path& shown) {
    auto file = folder.owned(kProjectFileName, Whose::Settings, shown);
    if (!file) {
        if (!file.error().is_another_users()) return file;
        const char* reason = writers_reason(Writers::AnotherOwner);
        warn_ignored(shown, reason);
        return Error::msg(reason);
    }
    if (const char* reason = writers_reason(file->writers())) {
        warn_ignored(shown, reason);
        return Error::msg(reason);
    }
    return file;
}

// The folders from the working folder up to the root, each held from the
// one below it (".."), so that a folder on the way renamed meanwhile moves
// nothing, and named as getcwd's name shows it. They are held for the
// command: a run's search then costs one open a level, as the settings are
// loaded for every run. A working folder of another name (getcwd tells)
// walks them afresh; velmora itself never changes its working folder.
struct SearchFolder {
    HeldFolder folder;
    fs::path shown;
};

std::vector<SearchFolder> folders_up(fs::path dir) {
    std::vector<SearchFolder> out;
    auto here = HeldFolder::working_folder(dir);
    if (!here) return out;
    for (;;) {
        out.push_back({*here, dir});
        if (!dir.has_relative_path()) break;  // the root has been reached
        dir = dir.parent_path();
        auto up = here->above(dir);
        if (!up || up->is(*here)) break;
        here = std::move(up);
    }
    return out;
}

std::vector<SearchFolder> search_folders() {
    static std::mutex mu;
    static fs::path held_for;
    static std::vector<SearchFolder> held;
    auto cwd = working_directory();
    if (!cwd) return {};
    std::lock_guard lock(mu);
    if (held.empty() || held_for != *cwd) {
        held = folders_up(*cwd);
        held_for = std::move(*cwd);
    }
    return held;
}

// The first project file from the working folder up that counts, judged
// afresh at every search. A project file can carry a key that runs are
// then sent under: one another user could have planted or changed is
// passed over for the next.
std::optional<fs::path> find_project_file() {
    for (const SearchFolder& at : search_folders()) {
        fs::path candidate = at.shown / kProjectFileName;
        if (auto file = judged_project_file(at.folder, candidate); file && file->exists()) return candidate;
    }
    return std::nullopt;
}

// Opens a settings file for reading: a regular file only, never waited on.
Result<int> open_settings_file(const fs::path& path) {
    auto opened = open_regular_file(path);
    if (!opened && opened.error().os_code() == EISDIR) return Error::msg("not a regular file");
    return opened;
}

}  // namespace

Result<std::optional<fs::path>> find_config_file() {
    if (auto explicit_path = env_var("VELMORA_CONFIG")) {
        fs::path candidate(*explicit_path);
        if (path_exists(candidate)) return std::optional<fs::path>(candidate);
    }
    if (auto project = find_project_file()) return project;
    auto folder = open_config_folder();
    if (!folder) {
        if (folder.error().is_another_users()) return std::move(folder).take_error();
        return std::optional<fs::path>();
    }
    if (!*folder) return std::optional<fs::path>();
    auto file = (*folder)->owned(kConfigFileName, Whose::Settings);
    if (!file) {
        if (file.error().is_another_users()) return std::move(file).take_error();
        return std::optional<fs::path>();
    }
    if (!file->exists()) return std::optional<fs::path>();
    // The user's own file is used regardless; they are told so they can
    // fix it.
    if (const char* reason = writers_reason(file->writers()))
        warn_once(file->shown(), fmt::format("velmora: warning: {} is {}\n", visible_text(file->shown().string()), reason));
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
    // The name may lead elsewhere by now than when it was found: the file
    // read is judged again, as the search judged it, before a byte of it is
    // used.
    if (is_project_config_file(path)) {
        auto folder = HeldFolder::open(path.parent_path());
        if (!folder) return std::move(folder).take_error();
        auto file = judged_project_file(*folder, path);
        if (!file) return std::move(file).take_error();
        return read_settings_file(*file);
    }
    return read_text_file(path);
}

std::optional<std::string> read_netrc_file() {
    auto home = home_dir();
    if (!home) return std::nullopt;
    auto held_home = HeldFolder::open(*home);
    if (!held_home) return std::nullopt;
    const fs::path shown = *home / ".netrc";
    auto file = held_home->owned(".netrc", Whose::Settings);
    if (!file) {
        if (file.error().is_another_users()) warn_ignored(shown, writers_reason(Writers::AnotherOwner));
        return std::nullopt;
    }
    if (!file->exists() || !S_ISREG(file->status().st_mode)) return std::nullopt;
    // Whoever may write it decides which account the user's exports read.
    if (const char* reason = writers_reason(file->writers())) {
        warn_ignored(shown, reason);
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
