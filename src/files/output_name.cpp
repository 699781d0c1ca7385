/*
 * Splits an output path into the folder on its way and its last name, opens that folder through
 * HeldFolder and has the holder judge the name. output_name stops at the judged name, while
 * open_output_folder goes on to open the folder there or, if asked, to make it first.
 */
#include "files/output_name.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <utility>

namespace velmora {

namespace fs = std::filesystem;

namespace {

// The folder that holds a path's last name, and that name ("." for "/").
struct Split {
    fs::path folder;
    fs::path name;
    bool names_a_folder = false;
};

Split split_last(const fs::path& path) {
    std::string text = path.native();
    Split split;
    // Stopping at one character keeps "/" whole; "out//" becomes "out" and is remembered as naming
    // a folder.
    while (text.size() > 1 && text.back() == '/') {
        text.pop_back();
        split.names_a_folder = true;
    }
    const fs::path trimmed(text);
    split.folder = trimmed.parent_path();
    split.name = trimmed.filename();
    // "/" has no filename of its own, so it is looked up as "." inside itself.
    if (split.name.empty()) {
        split.folder = trimmed;
        split.name = ".";
    }
    return split;
}

}  // namespace

Result<OwnedName> output_name(const fs::path& path) {
    const Split split = split_last(path);
    auto holder = HeldFolder::open(split.folder);
    if (!holder) return std::move(holder).take_error();
    auto at = holder->owned(split.name, Whose::LinksAndDevices, path);
    if (at && split.names_a_folder && at->exists() && !S_ISDIR(at->status().st_mode)) return Error::os(ENOTDIR);
    return at;
}

Result<std::optional<HeldFolder>> open_output_folder(const fs::path& path, bool create) {
    const Split split = split_last(path);
    auto holder = create ? HeldFolder::create_named(split.folder) : HeldFolder::open_named(split.folder);
    if (!holder) {
        // Without `create`, a missing parent means the output folder is missing too, which is an
        // answer and not an error.
        if (!create && holder.error().os_code() == ENOENT) return std::optional<HeldFolder>();
        return std::move(holder).take_error();
    }
    // At most two passes: the first may make the folder, the second judges what then stands there.
    // If it is gone again by then, the result is none, so the loop cannot go on forever.
    for (int attempt = 0;; ++attempt) {
        auto at = holder->owned(split.name, Whose::LinksAndDevices, path);
        if (!at) return std::move(at).take_error();
        if (!at->exists()) {
            if (at->linked()) return Error::msg("it is a symbolic link to a missing " + at->link_text().string());
            if (!create || attempt > 0) return std::optional<HeldFolder>();
            // Made, then judged as anything found at the name.
            auto made = at->folder_to_write().open_folder(at->name(), Open::Create);
            if (!made) return std::move(made).take_error();
            continue;
        }
        auto folder = at->open_folder();
        if (!folder) return std::move(folder).take_error();
        return std::optional<HeldFolder>(std::move(*folder));
    }
}

}  // namespace velmora
