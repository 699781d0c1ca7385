/*
 * Exports one W&B run into its own folder, stage by stage, and notes each finished stage in the
 * checkpoint so that a later attempt can skip it. The task function wraps the export: it looks at
 * the cancel flag, stores a failure and gives the permit back. Inside, names from W&B are checked
 * before they become paths, and the stored phase decides whether history and media are downloaded
 * or listed from disk. A phase is recorded only after its work succeeded, and run.json is written
 * last, so the order of the steps is what makes resuming work.
 */
#include "export_wandb/export_run.hpp"

#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <array>
#include <system_error>

#include <fmt/format.h>

#include "files/atomic_file.hpp"
#include "async/blocking.hpp"
#include "json/json_view.hpp"
#include "basics/text.hpp"
#include "export_wandb/download.hpp"
#include "export_wandb/run_manifest.hpp"

namespace velmora {

namespace {

// The position in this array is the rank of a phase, so the order must match the order in which
// export_wandb_run completes its stages. A stored text that is not listed, such as "error", has no
// rank and lets no stage be skipped.
constexpr std::array<std::string_view, 4> kPhases{"parquet", "system_meta", "media", "finished"};

std::optional<std::size_t> phase_order(std::string_view phase) {
    for (std::size_t i = 0; i < kPhases.size(); ++i)
        if (kPhases[i] == phase) return i;
    return std::nullopt;
}

// The download and the scan of existing files both take their names from here; if they differed, a
// resumed run would not find its own segments.
std::string history_file_name(std::size_t i) { return fmt::format("history_{}.parquet", i); }

// Full Unicode lower-casing, one scalar at a time.
std::string unicode_lowercase(std::string_view text) {
    // Built once, on the first call, and kept for the life of the process. Naming the locale makes
    // the result independent of the one the process has set.
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    // Where the system lacks that locale, only ASCII letters are lowered.
    if (utf8 == static_cast<locale_t>(nullptr)) return ascii_lowercase(text);
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const char32_t c = next_utf8_scalar(text, i);
        append_utf8(out, static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), utf8)));
    }
    return out;
}

// The run's folder `relative` below the output folder, made (with the
// project's) where missing; a link at either part is refused, naming it.
boost::asio::awaitable<Result<HeldFolder>> create_run_dir(HeldFolder output, std::filesystem::path relative) {
    auto make = [output, relative] { return output.open_folder(relative, Open::Create); };
    auto made = co_await run_blocking(std::move(make));
    if (!made.ok())
        co_return Error::msg("Failed to create run dir: " + (output / relative).string() + ": " + made.error().display());
    co_return std::move(*made);
}

// History files left by an earlier export of the run: history_0, 1, ...
// up to the first gap.
std::vector<std::string> history_on_disk(const HeldFolder& run_dir) {
    std::vector<std::string> names;
    for (std::size_t i = 0;; ++i) {
        std::string name = history_file_name(i);
        if (!run_dir.stat(name)) break;
        names.push_back(std::move(name));
    }
    return names;
}

// Fetches the segments one after another and returns their names in segment order. The first
// failure ends the stage with no phase recorded by the caller, so the next attempt starts again at
// segment 0.
boost::asio::awaitable<Result<std::vector<std::string>>> download_history(const ExportContext& ctx,
                                                                          const WandbRun& run,
                                                                          const HeldFolder& run_dir) {
    auto listed = co_await fetch_parquet_history_urls(ctx.client, ctx.entity, ctx.project, run.name);
    if (!listed.ok()) co_return std::move(listed).take_error();
    // This first listing is the reference for the whole download: every refresh step holds a copy
    // and compares the newer listing with it.
    const std::vector<std::string> first = std::move(*listed);
    std::vector<std::string> names;
    for (std::size_t i = 0; i < first.size(); ++i) {
        std::string name = history_file_name(i);
        const WandbClient client = ctx.client;
        TransferStep<std::uint64_t> transfer = [client, run_dir, target = std::filesystem::path(name)](std::string url) {
            return stream_wandb_file_to_path(client, std::move(url), run_dir, target);
        };
        RefreshStep refresh = [client, entity = ctx.entity, project = ctx.project, run_name = run.name, first,
                               i]() -> boost::asio::awaitable<Result<RefreshedSource>> {
            // A new URL is picked by position alone, so the new listing must first pass the
            // comparison with the old one. Otherwise segment `i` could come from different data
            // than the segments already written.
            auto again = co_await fetch_parquet_history_urls(client, entity, project, run_name);
            if (!again.ok()) co_return std::move(again).take_error();
            auto same = check_parquet_manifest_unchanged(first, *again, project, run_name);
            if (!same.ok()) co_return std::move(same).take_error();
            if (i >= again->size())
                co_return Error::msg(
                    fmt::format("W&B parquet URL set missing segment {} for run {}/{}", i, project, run_name));
            co_return RefreshedSource((*again)[i]);
        };
        Json context = file_download_context(ctx.entity, ctx.project, run.name, name);
        auto got = co_await download_with_url_refresh<std::uint64_t>(ctx.client, first[i], std::move(transfer),
                                                                     std::move(refresh), std::nullopt,
                                                                     std::move(context));
        if (!got.ok()) co_return std::move(got).take_error();
        names.push_back(std::move(name));
    }
    co_return names;
}

}  // namespace

bool is_safe_folder_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

std::string unsafe_folder_name_error(std::string_view what, std::string_view name) {
    return fmt::format("{} name {} cannot be used as a folder name (it is empty, \".\" or \"..\", or holds \"/\" or NUL)",
                       what, quote_debug(name));
}

bool is_safe_media_path(std::string_view name) {
    if (name.empty() || name.front() == '/' || name.find('\0') != std::string_view::npos) return false;
    // Walks the name one component at a time and compares each as a whole: "media/a..b.png"
    // passes, while "media/../x" fails at its second part.
    std::size_t from = 0;
    for (;;) {
        const std::size_t slash = name.find('/', from);
        const std::string_view part = name.substr(from, slash == std::string_view::npos ? name.npos : slash - from);
        if (part == "..") return false;
        if (slash == std::string_view::npos) return true;
        from = slash + 1;
    }
}

namespace {

// Whether another project's folder under `output_dir` holds a run of this
// name, so that a row keyed by the name alone may be that run's. An output
// folder that cannot be read counts as yes, and so does a link at a
// project's name: what it leads to is not looked into.
bool run_name_in_other_project(const HeldFolder& output_dir, std::string_view project, std::string_view run_name) {
    auto names = output_dir.list();
    if (!names) return true;
    for (const std::string& name : *names) {
        if (name == project) continue;
        auto st = output_dir.stat(name);
        if (!st) continue;
        if (S_ISLNK(st->st_mode)) return true;
        if (!S_ISDIR(st->st_mode)) continue;
        auto run = output_dir.stat(std::filesystem::path(name) / run_name);
        // Only ENOENT proves that the run is absent there. With any other error the answer is
        // unknown, and unknown counts as yes.
        if (run || run.error().os_code() != ENOENT) return true;
    }
    return false;
}

}  // namespace

std::optional<std::string> stored_export_run_phase(ExportCheckpoint& checkpoint, const HeldFolder& output_dir,
                                                   std::string_view project, std::string_view run_name) {
    // Both names are joined into a path below, so a name that cannot be a single folder ends the
    // lookup before the disk or the checkpoint is touched.
    if (!is_safe_folder_name(project) || !is_safe_folder_name(run_name)) return std::nullopt;
    // The run's folder as the export reaches it: through a link at the
    // project's or the run's name, it is not the run's folder at all.
    const auto run_dir = output_dir.open_folder(std::filesystem::path(project) / run_name);
    const std::string key = export_run_key(project, run_name);
    std::optional<std::string> phase = export_checkpoint_run_phase(checkpoint, key);
    if (!phase) {
        std::optional<std::string> by_name = export_checkpoint_run_phase(checkpoint, run_name);
        // The older form of row does not say which project it belongs to. It is adopted only if
        // this project already has a folder for the run and no other project could own the row.
        if (by_name && run_dir.ok() && !run_name_in_other_project(output_dir, project, run_name)) {
            checkpoint.rekey_run(run_name, key);
            phase = std::move(by_name);
        }
    }
    // Only "finished" is checked against the disk; earlier phases are returned as stored.
    if (phase == "finished") {
        auto manifest = run_dir.ok() ? run_dir->stat("run.json") : Result<struct stat>(run_dir.error());
        // A missing folder, a missing manifest and something other than a regular file at its name
        // all end alike: no phase, so every stage is done again.
        if (!manifest || !S_ISREG(manifest->st_mode)) return std::nullopt;
    }
    return phase;
}

bool export_phase_reached(const std::optional<std::string>& stored, std::string_view stage) {
    if (!stored) return false;
    auto have = phase_order(*stored);
    auto want = phase_order(stage);
    // With "media" stored, "parquet" is reached because 2 >= 0; with "parquet" stored, "media" is
    // not, because 0 >= 2 fails. A missing or unranked phase on either side gives false.
    return have && want && *have >= *want;
}

std::string normalize_wandb_run_state(std::string_view state) {
    std::string lower = unicode_lowercase(state);
    if (lower == "crashed") return "failed";
    return lower;
}

std::optional<double> wandb_runtime_seconds(std::string_view created_at, const std::optional<std::string>& heartbeat_at) {
    if (!heartbeat_at) return std::nullopt;
    // The zone is not optional in these two calls: a time without one gives no runtime rather than
    // one that may be hours off.
    auto start = parse_rfc3339_ms(created_at);
    auto end = parse_rfc3339_ms(*heartbeat_at);
    if (!start || !end) return std::nullopt;
    const std::int64_t secs = (*end - *start) / 1000;  // truncated toward zero
    // A gap of 1,999 ms gives 1 second, while 999 ms is cut to 0 and yields no runtime, as does a
    // heartbeat earlier than the creation.
    if (secs <= 0) return std::nullopt;
    return static_cast<double>(secs);
}

std::vector<std::string> metric_definitions_of(std::string_view summary) {
    std::vector<std::string> names;
    auto view = JsonView::parse(std::string(summary));
    if (!view.ok()) return names;
    for (const auto [name, value] : view->root().members()) {
        (void)value;
        std::string key = name.str();
        // The empty() test protects front(), and it also means that an empty key is kept.
        if (!key.empty() && key.front() == '_') continue;
        names.push_back(std::move(key));
    }
    return names;
}

void collect_relative_file_paths(const HeldFolder& base, const std::filesystem::path& dir,
                                 std::vector<std::string>& out) {
    auto folder = base.open_folder(dir);
    // A folder that is missing or cannot be read adds nothing and raises no error, so a run
    // without media simply yields an empty list.
    if (!folder) return;
    auto names = folder->list();
    if (!names) return;
    std::vector<std::filesystem::path> below;
    for (const std::string& name : *names) {
        auto st = folder->stat(name);
        if (!st || S_ISLNK(st->st_mode)) continue;
        // Whatever is neither a link nor a folder is taken as a file.
        if (S_ISDIR(st->st_mode))
            below.push_back(dir / name);
        else
            out.push_back(utf8_lossy((dir / name).string()));
    }
    // Subfolders come after this level's files, and names keep the order of the listing, so a
    // caller that needs a fixed order must sort.
    for (const std::filesystem::path& sub : below) collect_relative_file_paths(base, sub, out);
}

// Both parameters are references held across suspensions, so the caller must keep the run and the
// context alive until the returned awaitable has finished.
boost::asio::awaitable<Status> export_wandb_run(const WandbRun& run, const ExportContext& ctx) {
    if (!is_safe_folder_name(run.name)) co_return Error::msg(unsafe_folder_name_error("Run", run.name));
    const std::string key = export_run_key(ctx.project, run.name);
    // Read before the folder is made: whether it was there already decides
    // whether a row keyed by the name alone is this run's.
    const std::optional<std::string> phase =
        stored_export_run_phase(*ctx.checkpoint, ctx.output_dir, ctx.project, run.name);
    // The name was checked above, so this adds one folder below the project's and cannot climb out
    // through the run's name.
    const std::filesystem::path run_relative = std::filesystem::path(ctx.project) / run.name;
    auto made = co_await create_run_dir(ctx.output_dir, run_relative);
    if (!made.ok()) co_return std::move(made).take_error();
    const HeldFolder run_dir = std::move(*made);

    std::vector<std::string> history;
    if (export_phase_reached(phase, "parquet")) {
        // The manifest lists the history files even when their download is skipped, so the names
        // are recovered from disk.
        history = history_on_disk(run_dir);
    } else {
        auto got = co_await download_history(ctx, run, run_dir);
        if (!got.ok()) co_return std::move(got).take_error();
        history = std::move(*got);
        export_checkpoint_set_run_phase(*ctx.checkpoint, key, "parquet");
    }

    // Fetched on every attempt, even a resumed one: the metadata goes only into run.json, which is
    // written anew each time, and no file from an earlier attempt holds it alone.
    auto meta = co_await fetch_wandb_metadata(ctx.client, ctx.entity, ctx.project, run.name, run.state);
    if (!meta.ok()) co_return std::move(meta).take_error();
    WandbManifestJson from_wandb;
    if (meta->has_value()) from_wandb.system = std::move(**meta);
    // Without this test, a resumed run whose stored phase is "media" would be set back to an
    // earlier one.
    if (!export_phase_reached(phase, "system_meta"))
        export_checkpoint_set_run_phase(*ctx.checkpoint, key, "system_meta");

    std::vector<std::string> media;
    // Three cases: media wanted and not yet done is downloaded; media already done is listed from
    // disk, whether or not it is wanted now; otherwise the list stays empty and no "media" phase
    // is recorded.
    if (ctx.include_media && !export_phase_reached(phase, "media")) {
        auto got = co_await export_wandb_run_media(ctx.client, ctx.entity, ctx.project, run.name, run.state,
                                                   run_dir, ctx.checkpoint);
        if (!got.ok()) co_return std::move(got).take_error();
        media = std::move(*got);
        export_checkpoint_set_run_phase(*ctx.checkpoint, key, "media");
    } else if (export_phase_reached(phase, "media")) {
        collect_relative_file_paths(run_dir, "media", media);
        // Sorting gives the manifest an order that does not depend on how the file system lists
        // its folders.
        std::sort(media.begin(), media.end());
    }

    RunManifest m;
    m.format_version = 1;
    m.source = "wandb";
    m.entity = ctx.entity;
    m.wandb_node_id = run.id;
    m.wandb_run_id = run.name;
    m.name = run.displayName;
    m.project = ctx.project;
    m.state = normalize_wandb_run_state(run.state);
    m.created_at = run.createdAt;
    m.runtime_seconds = wandb_runtime_seconds(run.createdAt, run.heartbeatAt);
    m.group = run.group;
    m.job_type = run.jobType;
    m.notes = run.notes;
    m.tags = run.tags;
    m.files.history = std::move(history);
    m.files.media = std::move(media);
    // Set before anything is written, which holds because the manifest only takes its final name
    // once all of it has been laid out.
    m.complete = true;
    from_wandb.config = flatten_wandb_config(run.config);
    from_wandb.summary = run.summary;
    from_wandb.metric_names = metric_definitions_of(run.summary);

    // A temporary sibling renamed into place: a crash never leaves a cut
    // manifest that the import would take for a finished run. Written as it
    // is laid out: W&B's values, pretty, may be several times their text.
    auto write = [&run_dir, &m, &from_wandb]() -> Status {
        auto file = AtomicFileWriter::open(run_dir, "run.json");
        if (!file.ok()) return std::move(file).take_error();
        // The manifest goes to the file in pieces, and an error in any of them returns before the
        // commit.
        Status s = write_run_manifest(m, from_wandb, [&file](std::string_view piece) { return file->append(piece); });
        if (!s.ok()) return s;
        return file->commit();
    };
    // The closure refers to locals of this coroutine. That is valid because the coroutine stays
    // suspended, with its frame intact, until the write is done.
    auto written = co_await run_blocking(std::move(write));
    if (!written.ok()) co_return Error::msg("Failed to write run.json: " + written.error().display());

    // Recorded only once run.json is in place. If the process stops between the two, the earlier
    // phase remains and the next attempt writes the manifest again.
    export_checkpoint_set_run_phase(*ctx.checkpoint, key, "finished");
    co_return ok_status();
}

// The run, the permit and the shared context are taken by value, so the coroutine frame owns them
// and export_wandb_run can safely refer to them, however long the task outlives its starter.
boost::asio::awaitable<Status> export_wandb_run_task(WandbRun run, SemaphorePermit permit,
                                                     std::shared_ptr<const ExportContext> ctx) {
    // The flag is read once, before any work. A run already under way is not interrupted, and a
    // cancelled one leaves its checkpoint row and the progress bar as they were.
    if (ctx->cancelled->load()) {
        permit.release();
        co_return Error::msg(std::string(kCancelledRun));
    }
    Status result = co_await export_wandb_run(run, *ctx);
    // The stored "error" has no rank among the phases, so a later attempt goes through all the
    // stages again.
    if (!result.ok())
        export_checkpoint_mark_run_error(*ctx->checkpoint, export_run_key(ctx->project, run.name),
                                         result.error().display());
    // Failed runs advance the bar too: it counts runs dealt with, not runs exported.
    ctx->progress->inc(1);
    permit.release();
    co_return result;
}

}  // namespace velmora
