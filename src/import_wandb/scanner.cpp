#include "import_wandb/scanner.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <map>
#include <set>

#include <fmt/format.h>
#include <re2/re2.h>

#include "files/open_path.hpp"
#include "files/held_folder.hpp"
#include "basics/sha256.hpp"
#include "basics/text.hpp"
#include "import_wandb/history_part.hpp"
#include "import_wandb/run_manifest.hpp"

namespace velmora {
namespace fs = std::filesystem;

namespace {

// A folder below the source as a scan meets it: held, or why it cannot be
// read (a folder that could not be opened).
struct ScannedFolder {
    fs::path path;
    HeldFolder folder;
    std::optional<Error> unreadable;
};

// Whether an entry that could not be opened as a folder is simply no folder
// (a file, a dangling link), which a scan passes over in silence.
bool no_folder(const Error& e) {
    const auto code = e.os_code();
    return code && (*code == ENOTDIR || *code == ENOENT || *code == ELOOP);
}

// The folders in `parent`, sorted by their raw names. Another user's link is
// left, with a line to `skipped`; an entry that is no folder is passed over.
Result<std::vector<ScannedFolder>> subdirectories(const HeldFolder& parent, const ScanSkipped& skipped) {
    auto names = parent.list();
    if (!names) return std::move(names).take_error();
    std::sort(names->begin(), names->end());
    std::vector<ScannedFolder> out;
    for (const std::string& name : *names) {
        auto folder = parent.open_folder(name, Open::ScannedEntry);
        if (folder) {
            out.push_back(ScannedFolder{parent / name, std::move(*folder), std::nullopt});
        } else if (!folder.error().is_os()) {
            if (skipped) skipped("Skipping " + folder.error().display());
        } else if (!no_folder(folder.error())) {
            out.push_back(ScannedFolder{parent / name, HeldFolder(), folder.error()});
        }
    }
    return out;
}

void sort_runs(std::vector<WandbRunDir>& runs) {
    std::stable_sort(runs.begin(), runs.end(), [](const WandbRunDir& a, const WandbRunDir& b) {
        if (a.project != b.project) return a.project < b.project;
        if (a.dir_name != b.dir_name) return a.dir_name < b.dir_name;
        return a.run_id < b.run_id;
    });
}

// A history entry that could name a file outside the run folder.
bool escapes_run_dir(const std::string& entry) {
    fs::path p(entry);
    if (p.has_root_name() || p.has_root_directory()) return true;
    for (const auto& part : p)
        if (part == "..") return true;
    return false;
}

// Adds a part to its run unless the run reads that file already, under
// this name or another ("./part", a second listing, a hard link): each file
// counts once, or its points would be sent twice. The reading checks the
// identity noted here again when it opens the part.
void add_history_part(WandbRunDir& run, std::set<FileIdentity>& seen, const fs::path& relative,
                      const struct stat& st) {
    const FileIdentity identity = file_identity(st);
    if (!seen.insert(identity).second) return;
    run.history_files.push_back(HistoryPart{run.run_dir / relative, run.folder, relative, identity});
}

// The run.json of a run folder, as the scan meets it: absent (nothing
// there, a dangling link, another user's link, named to `skipped`), or
// its text, or why it cannot be read.
Result<OpenedFile> open_run_manifest(const HeldFolder& run) {
    return run.open_file("run.json", Open::Read | Open::ScannedEntry | Open::RegularOnly);
}

Result<std::string> read_manifest_bytes(Result<OpenedFile> opened) {
    auto bytes = read_and_close(std::move(opened));
    if (!bytes) return std::move(bytes).take_error();
    if (!is_valid_utf8(*bytes)) return Error::msg("stream did not contain valid UTF-8");
    return std::move(*bytes);
}

Result<std::optional<std::string>> read_manifest_text(const HeldFolder& run, const ScanSkipped& skipped) {
    auto opened = open_run_manifest(run);
    if (!opened) {
        if (!opened.error().is_os()) {
            if (skipped) skipped("Skipping " + opened.error().display());
            return std::optional<std::string>();
        }
        if (opened.error().os_code() == ENOENT) return std::optional<std::string>();
        return std::move(opened).take_error();
    }
    auto text = read_manifest_bytes(std::move(opened));
    if (!text) return std::move(text).take_error();
    return std::optional<std::string>(std::move(*text));
}

// Whether a run folder holds a run.json that the manifest scan would read.
bool holds_manifest(const HeldFolder& run) {
    return run.stat("run.json", Open::ScannedEntry).ok();
}

}  // namespace

std::string lossy_path_text(const fs::path& path) { return utf8_lossy(path.native()); }

Result<std::string> read_run_manifest_file(const HeldFolder& run) { return read_manifest_bytes(open_run_manifest(run)); }

Error export_source_error(const fs::path& source, const Error& why) {
    if (no_folder(why)) return Error::msg(fmt::format("Source directory does not exist: {}", source.string()));
    return Error::msg(fmt::format("Failed to read source dir {}: {}", source.string(), why.display()));
}

ExportLayout detect_manifest_layout(const HeldFolder& source) {
    auto projects = subdirectories(source, {});
    if (!projects) return ExportLayout::Legacy;
    for (const ScannedFolder& project : *projects) {
        if (project.unreadable) continue;
        auto runs = subdirectories(project.folder, {});
        if (!runs) continue;
        for (const ScannedFolder& run : *runs)
            if (!run.unreadable && holds_manifest(run.folder)) return ExportLayout::Manifest;
    }
    return ExportLayout::Legacy;
}

Result<std::vector<WandbRunDir>> scan_manifest_dir(const HeldFolder& source, const ScanSkipped& skipped,
                                                   ManifestDigest digest) {
    auto projects = subdirectories(source, skipped);
    if (!projects)
        return Error::msg(
            fmt::format("Failed to read source dir {}: {}", source.path().string(), projects.error().display()));
    std::vector<WandbRunDir> runs;
    for (const ScannedFolder& project_dir : *projects) {
        std::string project = lossy_path_text(project_dir.path.filename());
        if (project.starts_with(".")) continue;
        auto run_dirs = project_dir.unreadable ? Result<std::vector<ScannedFolder>>(*project_dir.unreadable)
                                               : subdirectories(project_dir.folder, skipped);
        if (!run_dirs)
            return Error::msg(fmt::format("Failed to read project dir {}: {}", project_dir.path.string(),
                                          run_dirs.error().display()));
        for (const ScannedFolder& run_dir : *run_dirs) {
            // A run folder that cannot be looked into holds no manifest to read.
            if (run_dir.unreadable) continue;
            const fs::path manifest_path = run_dir.path / "run.json";
            auto text = read_manifest_text(run_dir.folder, skipped);
            if (!text)
                return Error::msg(fmt::format("Failed to read {}: {}", manifest_path.string(), text.error().display()));
            if (!*text) continue;
            auto manifest = read_run_manifest(**text);
            if (!manifest)
                return Error::msg(
                    fmt::format("Failed to parse {}: {}", manifest_path.string(), manifest.error().display()));
            WandbRunDir run;
            run.run_dir = run_dir.path;
            run.folder = run_dir.folder;
            std::set<FileIdentity> seen;
            std::vector<std::string> missing;
            for (const std::string& entry : manifest->files.history) {
                // The folder may come from anyone: a part must lie in the run folder.
                if (escapes_run_dir(entry))
                    return Error::msg(fmt::format("Manifest {} references a history file outside its run folder: {}",
                                                  manifest_path.string(), entry));
                const fs::path part = run_dir.path / entry;
                // Looked at, never opened: a FIFO or a device is not waited on.
                auto st = run.folder.stat(entry, Open::LinksInside);
                const auto code = st ? std::nullopt : st.error().os_code();
                if (code && (*code == ENOENT || *code == ENOTDIR)) {
                    missing.push_back(part.string());
                    continue;
                }
                // A part that leads out of the run folder (a link may lead
                // anywhere) or is no regular file (a FIFO or a device would
                // hang or never end the reading) is never read. Left out, the
                // run would be imported without its points and recorded as
                // done: the run fails instead, alone, and a rerun tries again.
                if (run.history_problem) continue;
                if (!st && st.error().is_another_users())
                    run.history_problem = st.error().display();
                else if (!st)
                    run.history_problem = fmt::format("Manifest {} references a history file outside its run folder: {}",
                                                      manifest_path.string(), part.string());
                else if (!S_ISREG(st->st_mode))
                    run.history_problem =
                        fmt::format("Manifest {} references a history file that is not a regular file: {}",
                                    manifest_path.string(), part.string());
                else
                    add_history_part(run, seen, entry, *st);
            }
            if (!missing.empty())
                return Error::msg(fmt::format("Manifest {} references missing parquet files: {}",
                                              manifest_path.string(), fmt::join(missing, ", ")));
            run.project = project;
            run.dir_name = lossy_path_text(run_dir.path.filename());
            run.run_id = manifest->wandb_run_id;
            run.manifest = std::move(*manifest);
            if (digest == ManifestDigest::Taken) run.manifest_sha256 = sha256_hex(**text);
            runs.push_back(std::move(run));
        }
    }
    sort_runs(runs);
    return runs;
}

Result<std::vector<WandbRunDir>> scan_export_dir(const HeldFolder& source, const ScanSkipped& skipped) {
    // \p{Nd}: a part number may be written in the digits of any script.
    static const RE2 pattern(R"(^qelv_.+_([a-z0-9]+)_(\p{Nd}+)\.runhistory\.parquet$)");
    auto projects = subdirectories(source, skipped);
    if (!projects)
        return Error::msg(
            fmt::format("Failed to read source dir {}: {}", source.path().string(), projects.error().display()));
    std::vector<WandbRunDir> runs;
    for (const ScannedFolder& project_dir : *projects) {
        std::string project = lossy_path_text(project_dir.path.filename());
        auto run_dirs = project_dir.unreadable ? Result<std::vector<ScannedFolder>>(*project_dir.unreadable)
                                               : subdirectories(project_dir.folder, skipped);
        if (!run_dirs)
            return Error::msg(fmt::format("Failed to read project dir {}: {}", project_dir.path.string(),
                                          run_dirs.error().display()));
        for (const ScannedFolder& run_dir : *run_dirs) {
            std::string dir_name = lossy_path_text(run_dir.path.filename());
            auto names = run_dir.unreadable ? Result<std::vector<std::string>>(*run_dir.unreadable)
                                            : run_dir.folder.list();
            if (!names)
                return Error::msg(
                    fmt::format("Failed to read run dir {}: {}", run_dir.path.string(), names.error().display()));
            std::map<std::string, std::vector<std::pair<std::uint32_t, std::string>>> parts;
            for (const std::string& raw : *names) {
                std::string name = utf8_lossy(raw);
                std::string run_id, number;
                if (!RE2::FullMatch(name, pattern, &run_id, &number)) continue;
                std::uint32_t part = 0;
                auto r = std::from_chars(number.data(), number.data() + number.size(), part);
                if (r.ec != std::errc() || r.ptr != number.data() + number.size()) part = 0;
                parts[run_id].emplace_back(part, raw);
            }
            for (auto& [run_id, list] : parts) {
                std::stable_sort(list.begin(), list.end(),
                                 [](const auto& a, const auto& b) { return a.first < b.first; });
                WandbRunDir run;
                run.project = project;
                run.dir_name = dir_name;
                run.run_id = run_id;
                run.run_dir = run_dir.path;
                run.folder = run_dir.folder;
                std::set<FileIdentity> seen;
                for (auto& [n, name] : list) {
                    // A link may lead anywhere: its rows are no part of this
                    // run, and the run fails alone rather than import them.
                    auto st = run.folder.stat(name, Open::LinksInside);
                    if (st) {
                        add_history_part(run, seen, name, *st);
                    } else if (!run.history_problem) {
                        run.history_problem = st.error().is_another_users()
                                                  ? st.error().display()
                                                  : fmt::format("History file {} leads outside its run folder",
                                                                (run_dir.path / name).string());
                    }
                }
                runs.push_back(std::move(run));
            }
        }
    }
    sort_runs(runs);
    return runs;
}

}  // namespace velmora
