#include "sync/run_data_dir.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace velmora {

namespace fs = std::filesystem;

namespace {

// Strict UTF-8 check: an environment value that is not valid text counts as
// unset.
bool valid_utf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        auto b0 = static_cast<unsigned char>(s[i]);
        int len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xe ? 3 : (b0 >> 3) == 0x1e ? 4 : 0;
        if (len == 0 || i + len > s.size()) return false;
        char32_t cp = len == 1 ? b0 : (b0 & (0x7f >> len));
        for (int k = 1; k < len; ++k) {
            auto b = static_cast<unsigned char>(s[i + k]);
            if ((b & 0xc0) != 0x80) return false;
            cp = (cp << 6) | (b & 0x3f);
        }
        static constexpr char32_t min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
        if (len > 1 && cp < min_for_len[len]) return false;
        if (cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
        i += len;
    }
    return true;
}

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
        if (valid_utf8(value) && exists_following_links(value)) return fs::path(value);
    }

    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec) return Error::os(ec.value());

    for (fs::path dir = cwd;; dir = dir.parent_path()) {
        fs::path candidate = dir / ".velmora";
        if (is_dir_following_links(candidate)) return candidate;
        if (dir == dir.parent_path()) break;
    }
    return Error::msg(
        "No .velmora/ directory found. Run from a directory containing .velmora/ or set "
        "VELMORA_RUN_DATA_DIR.");
}

}  // namespace velmora
