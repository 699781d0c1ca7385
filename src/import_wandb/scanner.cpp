#include "import_wandb/scanner.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <map>
#include <set>

#include <fmt/format.h>
#include <re2/re2.h>

#include "common/read_file.hpp"
#include "common/text.hpp"
#include "import_wandb/history_part.hpp"
#include "import_wandb/media.hpp"
#include "import_wandb/run_manifest.hpp"

namespace velmora {
namespace fs = std::filesystem;

namespace {


bool is_dir(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);  // follows links
}

bool path_exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

// The subdirectories of `dir`, sorted by their raw names. Entries the
// stream cannot return are skipped; a directory that cannot be listed at
// all is an error.
Result<std::vector<fs::path>> subdirectories(const fs::path& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return Error::os(ec.value());
    std::vector<fs::path> out;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        if (is_dir(it->path())) out.push_back(it->path());
    }
    std::sort(out.begin(), out.end(),
              [](const fs::path& a, const fs::path& b) { return a.filename().native() < b.filename().native(); });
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
void add_history_part(WandbRunDir& run, std::set<FileIdentity>& seen, fs::path part) {
    const std::optional<FileIdentity> identity = file_identity(part);
    if (identity) {
        if (!seen.insert(*identity).second) return;
        remember_history_part(part, *identity);
    }
    run.history_files.push_back(std::move(part));
}

}  // namespace

std::string lossy_path_text(const fs::path& path) { return utf8_lossy(path.native()); }

Result<std::string> read_utf8_file(const fs::path& path) {
    auto bytes = read_whole_file(path);
    if (!bytes) return std::move(bytes).take_error();
    if (!is_valid_utf8(*bytes)) return Error::msg("stream did not contain valid UTF-8");
    return std::move(*bytes);
}

ExportLayout detect_manifest_layout(const fs::path& source) {
    if (!is_dir(source)) return ExportLayout::Legacy;
    std::error_code ec;
    fs::directory_iterator top(source, ec);
    if (ec) return ExportLayout::Legacy;
    for (fs::directory_iterator end; top != end; top.increment(ec)) {
        if (ec) break;
        if (!is_dir(top->path())) continue;
        std::error_code ec2;
        fs::directory_iterator runs(top->path(), ec2);
        if (ec2) continue;
        for (; runs != end; runs.increment(ec2)) {
            if (ec2) break;
            if (is_dir(runs->path()) && path_exists(runs->path() / "run.json")) return ExportLayout::Manifest;
        }
    }
    return ExportLayout::Legacy;
}

Result<std::vector<WandbRunDir>> scan_manifest_dir(const fs::path& source) {
    if (!is_dir(source)) return Error::msg(fmt::format("Source directory does not exist: {}", source.string()));
    auto projects = subdirectories(source);
    if (!projects)
        return Error::msg(fmt::format("Failed to read source dir {}: {}", source.string(), projects.error().display()));
    std::vector<WandbRunDir> runs;
    for (const fs::path& project_dir : *projects) {
        std::string project = lossy_path_text(project_dir.filename());
        if (project.starts_with(".")) continue;
        auto run_dirs = subdirectories(project_dir);
        if (!run_dirs)
            return Error::msg(fmt::format("Failed to read project dir {}: {}", project_dir.string(),
                                          run_dirs.error().display()));
        for (const fs::path& run_dir : *run_dirs) {
            fs::path manifest_path = run_dir / "run.json";
            if (!path_exists(manifest_path)) continue;
            auto text = read_utf8_file(manifest_path);
            if (!text)
                return Error::msg(fmt::format("Failed to read {}: {}", manifest_path.string(), text.error().display()));
            auto manifest = read_run_manifest(*text);
            if (!manifest)
                return Error::msg(
                    fmt::format("Failed to parse {}: {}", manifest_path.string(), manifest.error().display()));
            WandbRunDir run;
            std::set<FileIdentity> seen;
            std::vector<std::string> missing;
            for (const std::string& entry : manifest->files.history) {
                // The folder may come from anyone: a part must lie in the run folder.
                if (escapes_run_dir(entry))
                    return Error::msg(fmt::format("Manifest {} references a history file outside its run folder: {}",
                                                  manifest_path.string(), entry));
                fs::path part = run_dir / entry;
                std::error_code ec;
                const fs::file_status status = fs::status(part, ec);  // a stat: never opens the file
                if (!fs::exists(status)) {
                    missing.push_back(part.string());
                    continue;
                }
                // A part that leads out of the run folder (a link may lead
                // anywhere) or is no regular file (a FIFO or a device would
                // hang or never end the reading) is never read. Left out, the
                // run would be imported without its points and recorded as
                // done: the run fails instead, alone, and a rerun tries again.
                if (run.history_problem) continue;
                if (!real_path_inside(part, run_dir))
                    run.history_problem = fmt::format("Manifest {} references a history file outside its run folder: {}",
                                                      manifest_path.string(), part.string());
                else if (!fs::is_regular_file(status))
                    run.history_problem =
                        fmt::format("Manifest {} references a history file that is not a regular file: {}",
                                    manifest_path.string(), part.string());
                else
                    add_history_part(run, seen, std::move(part));
            }
            if (!missing.empty())
                return Error::msg(fmt::format("Manifest {} references missing parquet files: {}",
                                              manifest_path.string(), fmt::join(missing, ", ")));
            run.project = project;
            run.dir_name = lossy_path_text(run_dir.filename());
            run.run_id = std::move(manifest->wandb_run_id);
            run.run_dir = run_dir;
            runs.push_back(std::move(run));
        }
    }
    sort_runs(runs);
    return runs;
}

Result<std::vector<WandbRunDir>> scan_export_dir(const fs::path& source) {
    if (!is_dir(source)) return Error::msg(fmt::format("Source directory does not exist: {}", source.string()));
    // \p{Nd}: a part number may be written in the digits of any script.
    static const RE2 pattern(R"(^qelv_.+_([a-z0-9]+)_(\p{Nd}+)\.runhistory\.parquet$)");
    auto projects = subdirectories(source);
    if (!projects)
        return Error::msg(fmt::format("Failed to read source dir {}: {}", source.string(), projects.error().display()));
    std::vector<WandbRunDir> runs;
    for (const fs::path& project_dir : *projects) {
        std::string project = lossy_path_text(project_dir.filename());
        auto run_dirs = subdirectories(project_dir);
        if (!run_dirs)
            return Error::msg(fmt::format("Failed to read project dir {}: {}", project_dir.string(),
                                          run_dirs.error().display()));
        for (const fs::path& run_dir : *run_dirs) {
            std::string dir_name = lossy_path_text(run_dir.filename());
            std::error_code ec;
            fs::directory_iterator it(run_dir, ec);
            if (ec)
                return Error::msg(
                    fmt::format("Failed to read run dir {}: {}", run_dir.string(), Error::os(ec.value()).display()));
            std::map<std::string, std::vector<std::pair<std::uint32_t, fs::path>>> parts;
            for (fs::directory_iterator end; it != end; it.increment(ec)) {
                if (ec) break;
                std::string name = lossy_path_text(it->path().filename());
                std::string run_id, number;
                if (!RE2::FullMatch(name, pattern, &run_id, &number)) continue;
                std::uint32_t part = 0;
                auto r = std::from_chars(number.data(), number.data() + number.size(), part);
                if (r.ec != std::errc() || r.ptr != number.data() + number.size()) part = 0;
                parts[run_id].emplace_back(part, it->path());
            }
            for (auto& [run_id, list] : parts) {
                std::stable_sort(list.begin(), list.end(),
                                 [](const auto& a, const auto& b) { return a.first < b.first; });
                WandbRunDir run;
                run.project = project;
                run.dir_name = dir_name;
                run.run_id = run_id;
                std::set<FileIdentity> seen;
                for (auto& [n, p] : list) {
                    // A link may lead anywhere: its rows are no part of this
                    // run, and the run fails alone rather than import them.
                    if (real_path_inside(p, run_dir)) {
                        add_history_part(run, seen, std::move(p));
                    } else if (!run.history_problem) {
                        run.history_problem =
                            fmt::format("History file {} leads outside its run folder", p.string());
                    }
                }
                run.run_dir = run_dir;
                runs.push_back(std::move(run));
            }
        }
    }
    sort_runs(runs);
    return runs;
}

}  // namespace velmora
