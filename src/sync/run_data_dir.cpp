#include "sync/run_data_dir.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "common/file_error.hpp"
#include "common/held_folder.hpp"
#include "common/text.hpp"
#include "common/visible_text.hpp"

namespace velmora {

namespace fs = std::filesystem;

namespace {

bool exists_following_links(const fs::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0;
}

bool is_dir_following_links(const fs::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

Result<fs::path> find_run_data_dir() {
    if (const char* env = std::getenv("VELMORA_RUN_DATA_DIR")) {
        std::string value = env;
        if (is_valid_utf8(value) && exists_following_links(value)) return fs::path(value);
    }

    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec) return file_error(Error::os(ec.value()), "read", "the current folder");

    for (fs::path dir = cwd;; dir = dir.parent_path()) {
        fs::path candidate = dir / ".velmora";
        // A folder up the tree may be one others can write in: a
        // `.velmora` another user put there would have the user's runs
        // written and synced wherever that user chose. The name itself is
        // judged; a link the user or root made is their choice, as a named
        // folder is.
        struct stat st;
        if (::lstat(candidate.c_str(), &st) == 0 && !owned_by_user_or_root(st.st_uid))
            return Error::msg(visible_text(candidate.string()) + ": owned by another user (uid " +
                              std::to_string(st.st_uid) +
                              "); set VELMORA_RUN_DATA_DIR to name the run-data folder to use");
        if (is_dir_following_links(candidate)) return candidate;
        if (dir == dir.parent_path()) break;
    }
    return Error::msg(
        "No .velmora/ directory found. Run from a directory containing .velmora/ or set "
        "VELMORA_RUN_DATA_DIR.");
}

}  // namespace velmora
