/*
 * Carries an import from its arguments to its final status. import_wandb_command opens the source
 * folder once, picks the legacy or manifest scanner, narrows the runs by project, id, cut-off date
 * and sample, and loads their metadata. The report modes end there, before a key is resolved or a
 * request is sent. An upload goes on to resolve the host and key, verify the key, prepare
 * ClickHouse for direct mode, open the checkpoint and hand everything to the driver. The
 * organisation id from the verification is what the direct client is built with, so that order is
 * fixed.
 */
#include "import_wandb/import_command.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <sstream>

#include <date/date.h>

#include <set>

#include <fmt/format.h>

#include "files/held_folder.hpp"
#include "json/json_read.hpp"
#include "json/json_view.hpp"
#include "console/output.hpp"
#include "console/progress.hpp"
#include "secrets/secret_redaction.hpp"
#include "sqlite/sqlite.hpp"
#include "basics/text.hpp"
#include "basics/visible_text.hpp"
#include "config/cloud_settings.hpp"
#include "config/environment.hpp"
#include "export_wandb/export_options.hpp"
#include "import_wandb/import_checkpoint.hpp"
#include "import_wandb/import_driver.hpp"
#include "import_wandb/import_reports.hpp"
#include "import_wandb/metadata.hpp"
#include "import_wandb/scanner.hpp"

namespace velmora {

namespace {


// Notices name folders, projects and the organisation the service reports:
// their control characters are shown, never obeyed.
void print_line(std::string_view line) { write_line(stdout, visible_text(line)); }

}  // namespace

// The current time is an argument, so a caller can fix it; the overload below passes the system
// clock.
Result<std::int64_t> parse_import_started_after(std::string_view text, std::chrono::system_clock::time_point now) {
    return parse_started_after(text, now, StartedAfterWording::Import);
}

Result<std::int64_t> parse_import_started_after(std::string_view text) {
    return parse_import_started_after(text, std::chrono::system_clock::now());
}

// Spreads `count` picks evenly by truncating multiples of `step`. For 10 runs and a sample of 4
// the step is 2.5, and 0, 2.5, 5 and 7.5 become indices 0, 2, 5 and 7. The result is not checked
// against a list size; that is up to the choice of step.
std::vector<std::size_t> sample_run_indices(double step, std::size_t first, std::size_t count) {
    std::vector<std::size_t> out;
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const double v = std::trunc(static_cast<double>(first + i) * step);
        // Written as a negated test because each comparison with NaN is false. Both limits are
        // handled before the cast, since converting a double that does not fit the integer type is
        // undefined behaviour.
        if (!(v > 0))
            out.push_back(0);  // negatives and NaN
        else if (v >= static_cast<double>(std::numeric_limits<std::size_t>::max()))
            out.push_back(std::numeric_limits<std::size_t>::max());
        else
            out.push_back(static_cast<std::size_t>(v));
    }
    return out;
}

// An explicit argument wins over the environment for host and key alike, and the settings kept for
// the host are asked last for the key.
Result<ImportTarget> resolve_import_target(const std::optional<std::string>& host,
                                           const std::optional<std::string>& api_key) {
    const std::string h = host ? *host : resolve_host();
    ImportTarget target{base_url_for_host(h), {}};
    // The URL is checked before a key is looked up, so a refused host ends here. The label tells
    // the user which setting to correct.
    if (auto st = check_api_key_url(host ? "--host" : "VELMORA_HOST", target.base_url); !st.ok())
        return std::move(st).take_error();
    if (api_key) {
        target.api_key = *api_key;
        remember_secret(target.api_key);
    } else if (auto env = env_var("VELMORA_API_KEY")) {
        target.api_key = std::move(*env);
        remember_secret(target.api_key);
    } else {
        // Looked up with the host as given, not with the base URL built from it.
        auto settings = resolve_cloud_settings_for_host(h);
        if (!settings.ok()) return std::move(settings).take_error();
        target.api_key = settings->api_key;
    }
    return target;
}

// Turns the reply body into the organisation, with an error of its own for each thing that can be
// missing.
Result<ImportOrg> decode_import_verify_reply(std::string_view body) {
    auto parsed = JsonView::parse(std::string(body));
    if (!parsed.ok()) return Error::msg("Invalid verify-key response: " + parsed.error().display());
    const JsonNode reply = parsed->root();
    if (reply.is_object()) {
        // In an object, `ok` must be present and be the boolean true; a missing field or the
        // string "true" counts as a rejection.
        const JsonNode ok = reply.find("ok");
        if (!ok.is_boolean() || !ok.as_bool()) return Error::msg("API key was rejected by the server");
    }
    // Two spellings of the name are accepted, but only one of the id. Both must be strings, as the
    // id is passed on to the direct client.
    JsonNode name = reply.find("org_name");
    if (!name) name = reply.find("orgName");
    if (!name.is_string()) return Error::msg("verify-key response missing org name");
    const JsonNode id = reply.find("orgId");
    if (!id.is_string()) return Error::msg("verify-key response missing orgId");
    return ImportOrg{name.str(), id.str()};
}

// The client is held by reference across the suspension, so the caller must keep it alive until
// this has finished; the command awaits it directly with a client from its own frame.
boost::asio::awaitable<Result<ImportOrg>> verify_import_api_key(const IngestClient& client) {
    auto reply = co_await post_json_with_retry_for_sync(client, client.url("/ingest/verify-key"), Json::object());
    if (!reply.ok()) co_return std::move(reply).take_error();
    co_return decode_import_verify_reply(reply->body);
}

// Arguments come by value, so they live in the coroutine frame while the probe is awaited. The
// connection is tried before the base URL is checked against the database, so an unreachable
// server is reported first.
boost::asio::awaitable<Result<std::shared_ptr<ClickHouseClient>>> prepare_direct_import(
    std::string base_url, std::uint64_t concurrency, std::string org_id, std::function<void(std::string_view)> say) {
    auto config = clickhouse_config_from_env();
    if (!config.ok()) co_return std::move(config).take_error();
    auto client = std::make_shared<ClickHouseClient>(new_clickhouse_client(*config, concurrency, std::move(org_id)));
    say("Verifying ClickHouse connectivity...");
    auto probe = co_await check_clickhouse_connectivity(*client);
    if (!probe.ok()) co_return std::move(probe).take_error();
    say("ClickHouse: connected to database `" + client->config.database + "`");
    auto env = check_clickhouse_environment(base_url, client->config.database);
    if (!env.ok()) co_return std::move(env).take_error();
    co_return client;
}

namespace {

// Keeps, in order, the runs for which `keep` is true.
template <class T, class Keep>
void retain(std::vector<T>& runs, Keep keep) {
    std::erase_if(runs, [&](const T& run) { return !keep(run); });
}

// Copies the chosen runs into a new vector, which lets the caller assign the result over the
// source. The indices are used unchecked and must be below runs.size().
template <class T>
std::vector<T> pick_sampled_runs(const std::vector<std::size_t>& indices, const std::vector<T>& runs) {
    std::vector<T> out;
    out.reserve(indices.size());
    for (std::size_t i : indices) out.push_back(runs[i]);
    return out;
}

// Says nothing when no run was removed; the comparison also keeps the unsigned subtraction from
// wrapping.
void print_filtered_out(std::size_t before, std::size_t after) {
    if (after < before) print_line(fmt::format("Filtered out {} runs started before cutoff date", before - after));
}

// A time before the cut-off removes the run; a missing or unreadable time
// keeps it.
bool started_before(std::optional<std::int64_t> at, std::int64_t cutoff) { return at && *at < cutoff; }

// A missing time and an unreadable one both give none, which started_before treats as a reason to
// keep the run.
std::optional<std::int64_t> run_created_at(const WandbImportRun& run) {
    if (!run.created_at) return std::nullopt;
    return parse_rfc3339_ms(*run.created_at);
}

// Each run's metadata read in turn, with a bar on a terminal: a folder of
// many runs takes a while.
std::vector<WandbImportRun> load_run_metadata(const std::vector<WandbRunDir>& dirs, bool legacy) {
    ProgressBar bar(ProgressBar::from_environment(), dirs.size(),
                    ProgressStyle{"{spinner:.green} [{bar:40.cyan/blue}] {pos}/{len} runs", "=>-"});
    // Draws the bar before the first run is read, so a slow first read does not look like a hang.
    bar.tick();
    const RunLoaded loaded = [&bar] { bar.inc(1); };
    // Lines about skipped entries go through the bar, so that they do not break into its drawing.
    // Both callbacks refer to the local bar and must not be kept beyond the reads below.
    const ScanSkipped past_bar = [&bar](const std::string& line) { bar.println(visible_text(line)); };
    std::vector<WandbImportRun> runs =
        legacy ? read_legacy_run_metadata(dirs, loaded) : read_run_manifest_metadata(dirs, past_bar, loaded);
    bar.finish();
    return runs;
}

// What a scan that found nothing looked for, named from the folder as the
// user wrote it: a folder one level off is the usual cause.
std::string import_layout_hint(std::string_view source_dir) {
    return fmt::format("Looked for {0}/<project>/<run>/run.json, or legacy history files "
                       "{0}/<project>/<run>/qelv_<name>_<run id>_<part>.runhistory.parquet",
                       source_dir);
}

}  // namespace

// For legacy exports the start time is read from each run's own metadata file, so this works on
// folders before the full metadata load. The comparison is strict: with a cut-off of 1000, a run
// at 999 goes and one at 1000 stays.
void retain_runs_created_after_legacy(std::vector<WandbRunDir>& runs, std::int64_t cutoff) {
    retain(runs, [&](const WandbRunDir& run) {
        // A file that leads outside is not read: the run stays, to fail.
        auto metadata = read_run_folder_json(run.folder, "metadata.json");
        if (!metadata || !*metadata) return true;
        return !started_before(parse_started_at(wandb_metadata_fields((*metadata)->root())), cutoff);
    });
}

// The manifest counterpart, which works on runs already loaded and reads no file.
void retain_runs_created_after(std::vector<WandbImportRun>& runs, std::int64_t cutoff) {
    retain(runs, [&](const WandbImportRun& run) { return !started_before(run_created_at(run), cutoff); });
}

boost::asio::awaitable<Result<ImportWandbEnd>> import_wandb_command(ImportWandbArgs args) {
    // Parsed first, so that a bad date fails before the folder is touched.
    std::optional<std::int64_t> cutoff;
    if (args.started_after) {
        auto parsed = parse_import_started_after(*args.started_after);
        if (!parsed.ok()) co_return std::move(parsed).take_error();
        cutoff = *parsed;
    }
    const std::filesystem::path source(args.source_dir);
    // A folder that is missing, is a file or cannot be looked at counts as
    // a legacy export, and the scan then names why it cannot be read.
    // Opened once: the layout, the scan and the checkpoint all read this
    // very folder, whatever its name leads to by then.
    auto held = HeldFolder::open_named(source);
    // Stays true with --legacy, when the folder could not be opened, and when the layout is
    // detected as legacy. The test of `held` comes first in the condition below because detection
    // dereferences it.
    bool legacy = true;
    if (args.legacy) {
        print_line("Using legacy format scanner (--legacy)");
    } else if (!held || detect_manifest_layout(*held) == ExportLayout::Legacy) {
        print_line("Detected legacy format (parquet files)");
    } else {
        print_line("Detected new manifest format (run.json)");
        legacy = false;
    }
    print_line(fmt::format("Scanning {}...", args.source_dir));
    // What another user put in the export is named where it is left.
    const ScanSkipped skipped = [](const std::string& line) { write_line(stderr, visible_text(line)); };
    // Past this block `held` has a value, which the scan and the checkpoint rely on.
    if (!held) {
        // A link to nothing: named with what is missing.
        if (!held.error().is_os())
            co_return Error::msg(
                fmt::format("Source directory does not exist: {}: {}", args.source_dir, held.error().display()));
        co_return export_source_error(source, held.error());
    }
    // Only an upload compares what it reads with what the scan read.
    const bool reports = args.inspect || args.dry_run || args.estimate;
    auto scanned = legacy ? scan_export_dir(*held, skipped)
                          : scan_manifest_dir(*held, skipped, reports ? ManifestDigest::Skipped : ManifestDigest::Taken);
    if (!scanned.ok()) co_return std::move(scanned).take_error();
    std::vector<WandbRunDir> dirs = std::move(*scanned);
    // Tested before any filter, so the layout hint appears only when the scan itself found
    // nothing, not when --project or --run matched no run.
    if (dirs.empty()) {
        print_line(fmt::format("No importable runs found in {}", args.source_dir));
        print_line(import_layout_hint(args.source_dir));
        co_return ImportWandbEnd::Done;
    }
    // The filters compare whole names, with no patterns, and a run must pass both when both are
    // given.
    if (args.project) retain(dirs, [&](const WandbRunDir& r) { return r.project == *args.project; });
    if (args.run) retain(dirs, [&](const WandbRunDir& r) { return r.run_id == *args.run; });
    // Done before sampling, so the sample is drawn from the runs that passed the cut-off.
    if (legacy && cutoff) {
        const std::size_t before = dirs.size();
        retain_runs_created_after_legacy(dirs, *cutoff);
        print_filtered_out(before, dirs.size());
    }
    if (args.sample) {
        // Rejected before the division below, which has the sample size as its divisor.
        if (*args.sample == 0) co_return Error::msg("--sample must be >= 1");
        // A sample as large as the list keeps it whole. Otherwise the step is above 1, so no index
        // repeats, and the last lies about one step below the end: 10 runs and a sample of 4 end
        // at index 7.
        if (*args.sample < dirs.size()) {
            const double step = static_cast<double>(dirs.size()) / static_cast<double>(*args.sample);
            dirs = pick_sampled_runs(sample_run_indices(step, 0, static_cast<std::size_t>(*args.sample)), dirs);
        }
    }
    // A set, so each project counts once, however many of its runs are left.
    std::set<std::string> projects;
    for (const auto& d : dirs) projects.insert(d.project);
    print_line(fmt::format("Found {} runs across {} projects", dirs.size(), projects.size()));
    print_line("Loading metadata...");
    std::vector<WandbImportRun> runs = load_run_metadata(dirs, legacy);
    dirs.clear();
    // A manifest run's creation time is known only once its metadata is loaded, so this cut-off
    // comes here and not beside the legacy one.
    if (!legacy && cutoff) {
        const std::size_t before = runs.size();
        retain_runs_created_after(runs, *cutoff);
        print_filtered_out(before, runs.size());
    }
    print_line("");

    // Empty means that no report was asked for and the upload goes ahead. If several report flags
    // are set, inspect wins over dry-run, and dry-run over estimate.
    std::optional<Status> report;
    if (args.inspect)
        report = print_import_inspection(runs, args.limit);
    else if (args.dry_run)
        report = print_import_dry_run(runs, args.method, args.concurrency, args.direct);
    else if (args.estimate)
        report = estimate_import_size(runs);
    if (report) {
        if (!report->ok()) co_return std::move(*report).take_error();
        co_return ImportWandbEnd::Done;
    }

    // The checkpoint decides which runs are skipped: one another user made
    // stops the import before the key is sent anywhere.
    if (held)
        if (auto foreign = checkpoint_of_another_user(*held, std::filesystem::path(kImportCheckpointFile)))
            co_return std::move(*foreign);
    auto target = resolve_import_target(args.host, args.api_key);
    if (!target.ok()) co_return std::move(target).take_error();
    // Never below 50, and capped before the narrowing cast so that a huge value cannot wrap: a
    // concurrency of 8 gives 50, and 200 gives 200.
    const unsigned idle = static_cast<unsigned>(std::min<std::uint64_t>(std::max<std::uint64_t>(args.concurrency, 50),
                                                                        std::numeric_limits<unsigned>::max()));
    IngestClient ingest = new_ingest_client_with_timeout(target->base_url, target->api_key,
                                                         args.timeout.value_or(30), idle);
    print_line("Verifying API key...");
    auto org = co_await verify_import_api_key(ingest);
    if (!org.ok()) co_return std::move(org).take_error();
    // Written directly because print_line would apply visible_text a second time.
    write_line(stdout, "Authenticated as org: " + visible_text(quoted_outside_text(org->name)));

    // Stays null unless --direct is given, and is passed to the driver either way.
    std::shared_ptr<ClickHouseClient> clickhouse;
    if (args.direct) {
        auto prepared = co_await prepare_direct_import(target->base_url, args.concurrency, org->id, print_line);
        if (!prepared.ok()) co_return std::move(prepared).take_error();
        clickhouse = std::move(*prepared);
    }

    print_line("");
    // Opening creates the database file, so it waits until the key and any ClickHouse setup have
    // been accepted; a failure there leaves no new checkpoint behind.
    auto checkpoint = open_import_checkpoint(*held);
    if (!checkpoint.ok()) co_return std::move(checkpoint).take_error();
    const auto stats = (*checkpoint)->stats();
    if (stats.finished_runs > 0)
        print_line(fmt::format("Checkpoint: {} runs already imported, resuming...", stats.finished_runs));
    std::string method = args.method;
    // Direct mode overrides whatever --method said.
    if (args.direct) {
        print_line("Mode: direct");
        print_line("");
        method = "direct";
    }
    // The runs and the client are moved into the driver and must not be used after this call; the
    // checkpoint stays shared.
    auto summary = co_await run_wandb_dir_import(std::move(runs), std::move(ingest), std::move(method), *checkpoint,
                                                 clickhouse, args.concurrency);
    if (!summary.ok()) co_return std::move(summary).take_error();
    // Scripts read the status: runs that failed make the import fail, after
    // the summary that names them.
    if (summary->failed > 0)
        co_return Error::msg(fmt::format("{} of {} runs failed to import", summary->failed, summary->total));
    // Scripts take success for "all imported": a Ctrl-C that left runs
    // behind is not that.
    if (summary->cancelled && summary->succeeded < summary->total) co_return ImportWandbEnd::Cancelled;
    // Also reached after a cancel that came too late to matter: with 5 of 5 runs succeeded, the
    // import counts as done.
    co_return ImportWandbEnd::Done;
}

}  // namespace velmora
