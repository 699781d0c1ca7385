#include "sync/run_data_dir.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "basics/file_error.hpp"
#include "basics/text.hpp"
#include "basics/visible_text.hpp"

namespace velmora {

namespace fs = std::filesystem;

namespace {

constexpr const char* kNoRunDataFolder =
    "No .velmora/ directory found. Run from a directory containing .velmora/ or set VELMORA_RUN_DATA_DIR.";
constexpr const char* kNoRunDataFolderFound = "No .velmora/ directory found.";

Result<fs::path> working_folder_text() {
    std::string buffer(4096, '\0');
    while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
        if (errno != ERANGE) return file_error(Error::last_os(), "read", "the current folder");
        buffer.resize(buffer.size() * 2);
    }
    buffer.resize(std::char_traits<char>::length(buffer.c_str()));
    return fs::path(buffer);
}

// Why VELMORA_RUN_DATA_DIR, set, was passed over for the search: what the
// search's failure adds, since the user set it to be used.
std::string passed_over(const std::string& value, int stat_errno) {
    if (value.empty()) return "VELMORA_RUN_DATA_DIR is set but empty.";
    if (!is_valid_utf8(value))
        return "VELMORA_RUN_DATA_DIR names " + visible_text(value) + ", which is not valid Unicode.";
    if (stat_errno == ENOENT) return "VELMORA_RUN_DATA_DIR names " + value + ", which does not exist.";
    return "VELMORA_RUN_DATA_DIR names " + value + ", which cannot be read: " + Error::os(stat_errno).display() + ".";
}

}  // namespace

Result<HeldFolder> find_run_data_dir() {
    std::string set_but_passed_over;
    if (const char* env = std::getenv("VELMORA_RUN_DATA_DIR")) {
        const std::string value = env;
        struct stat st {};
        if (is_valid_utf8(value) && ::stat(value.c_str(), &st) == 0) {
            auto named = HeldFolder::open(value);
            if (!named) return file_error(named.error(), "read", value);
            return named;
        }
        set_but_passed_over = passed_over(value, errno);
    }

    // The walk goes up from the folder the process is in, by descriptor:
    // a folder on the way renamed or exchanged meanwhile moves nothing, and
    // the names are only those getcwd gave, one dropped per step up.
    auto text = working_folder_text();
    if (!text) return std::move(text).take_error();
    fs::path shown = std::move(*text);
    auto here = HeldFolder::working_folder(shown);
    if (!here) return file_error(here.error(), "read", "the current folder");
    for (;;) {
        // A folder up the tree may be one others can write in: a
        // `.velmora` another user put there would have the user's runs
        // written and synced wherever that user chose. The name itself is
        // judged; a link the user or root made is their choice, as a named
        // folder is.
        auto found = here->owned(".velmora", Whose::Everything);
        if (!found) {
            if (found.error().is_another_users())
                return Error::msg(visible_text(found.error().display()) +
                                  "; set VELMORA_RUN_DATA_DIR to name the run-data folder to use");
            if (found.error().os_code() == EACCES) break;
        } else if (found->exists() && S_ISDIR(found->status().st_mode)) {
            auto folder = found->open_folder();
            if (!folder) return file_error(folder.error(), "read", found->shown().string());
            return folder;
        }
        const fs::path up_shown = shown.has_relative_path() ? shown.parent_path() : shown;
        auto up = here->above(up_shown);
        if (!up || up->is(*here)) break;
        here = std::move(up);
        shown = up_shown;
    }
    if (!set_but_passed_over.empty()) return Error::msg(std::string(kNoRunDataFolderFound) + " " + set_but_passed_over);
    return Error::msg(kNoRunDataFolder);
}

}  // namespace velmora
