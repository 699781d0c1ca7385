#include "sync/sync_run.hpp"

#include <cstdio>
#include <variant>
#include <vector>

#include "cloud/batcher.hpp"
#include "cloud/stop_event.hpp"
#include "files/held_folder.hpp"
#include "logging/log.hpp"
#include "console/output.hpp"
#include "basics/visible_text.hpp"
#include "config/cloud_settings.hpp"
#include "config/reporter_settings.hpp"
#include "sync/log_target.hpp"
#include "sync/pid_alive.hpp"
#include "sync/repairs.hpp"
#include "sync/replay.hpp"
#include "sync_state/aside_file_names.hpp"
#include "sync_state/socket_folder.hpp"
#include "sync_state/finish_record.hpp"
#include "sync_state/recovery.hpp"
#include "sync_state/replaced_files.hpp"
#include "sync_state/run_files.hpp"
#include "sync_state/run_lock.hpp"
#include "sync_state/run_id.hpp"
#include "sync_state/state_files.hpp"

namespace velmora {

namespace fs = std::filesystem;
using boost::asio::awaitable;

namespace {

// Folder and file names in these lines are whatever sits in a shared folder.
void print_line(const std::string& line) { write_line(stderr, visible_text(line)); }

// Whether the log holds metric or histogram records: rows the SDK logged
// after a confirmed stop, which the stop's shortcut must not leave behind.
// A log that cannot be read counts as holding some, so that the replay
// reports it.
bool log_holds_rows(const HeldFolder& run_dir, const fs::path& wal_name, const std::string& run_id) {
    if (!run_dir.stat(wal_name, Open::LastLinkFollowed)) return false;
    std::size_t unreplayable = 0;
    auto wal = scan_wal(run_dir, wal_name, run_id, &unreplayable);
    if (!wal) return true;
    const auto* replayed = std::get_if<WalReplayed>(&*wal);
    return unreplayable > 0 || (replayed && replayed->has_values());
}

// Bytes of the log that could not be read were kept aside beside it: what
// the log held goes out, but not what those files hold, so each is named
// and the run is not called fully synced. How many there are.
std::size_t report_log_kept_aside(const std::string& run_id, const HeldFolder& run_dir, const fs::path& wal_name) {
    const auto aside = log_files_kept_aside(run_dir, wal_name);
    const std::string unreplayable = wal_name.string() + std::string(kUnreplayableLogSuffix);
    for (const auto& file : aside)
        print_line(fmt::format("Run {}: {}; its rows were not sent", run_id,
                               kept_aside_because(file, file.filename().string().starts_with(unreplayable)
                                                            ? "its records could not be replayed"
                                                            : "it could not be read")));
    return aside.size();
}

// What the metadata says of the run, as the sync reads it first.
struct RunMetadata {
    Json object;
    std::string run_id;
    std::optional<std::int32_t> pid;
};

Result<RunMetadata> read_run_metadata(const HeldFolder& run) {
    const fs::path metadata_path = run.path() / "files" / "velmora-metadata.json";
    auto text = read_state_file_text(run, kMetadataFile);
    if (!text) return text.error();
    if (!*text) return Error::msg(fmt::format("No metadata file found at {}", metadata_path.string()));
    auto parsed = parse_state_json(**text);
    if (!parsed)
        return Error::msg(
            fmt::format("Failed to parse metadata: {}: {}", metadata_path.string(), parsed.error().display()));
    RunMetadata metadata{std::move(*parsed), {}, std::nullopt};
    const Json& object = metadata.object;
    if (!object.is_object() || !object.contains("run_id") || !object["run_id"].is_string())
        return Error::msg("Missing run_id in metadata");
    metadata.run_id = object["run_id"].get<std::string>();
    // It names files and goes into every request: checked before any use.
    if (auto valid = validate_run_id(metadata.run_id); !valid) return valid.error();
    metadata.pid = metadata_reporter_pid(object);
    return metadata;
}

// A run already synced, or whose reporter lives, is left as it is, with
// the line that says so.
std::optional<SyncOutcome> skip_by_metadata(const RunMetadata& metadata) {
    if (metadata.object.contains("sync_completed_at_ms")) {
        log::info(kSyncLog, "Run {} was already synced, skipping", metadata.run_id);
        return SyncOutcome::AlreadySynced;
    }
    if (metadata.pid && reporter_pid_alive(*metadata.pid, metadata.run_id)) {
        print_line(fmt::format("Run {} is still active (reporter pid {}), skipping", metadata.run_id, *metadata.pid));
        return SyncOutcome::ReporterAlive;
    }
    return std::nullopt;
}

// What writers of the run killed mid-replacement left goes as this sync,
// which holds the run's lock (no reporter of the run lives), ends it,
// before the synced mark is written: a run marked synced is never looked
// through again, and one that a reporter resumed lost its mark before its
// reporter wrote anything, so its sync replays it and sweeps it as it is.
void sweep_litter(const HeldFolder& run, const std::string& run_id) {
    for (const fs::path& name : sweep_replacement_litter(run, run_id))
        log::info(kSyncLog, "Removed {} that a killed writer of run {} left", (run / name).string(), run_id);
}

}  // namespace

bool is_skip(SyncOutcome outcome) { return outcome != SyncOutcome::Synced; }

std::optional<std::int32_t> metadata_reporter_pid(const Json& metadata) {
    auto it = metadata.find("reporter_pid");
    if (it == metadata.end()) return std::nullopt;
    if (it->is_number_unsigned())
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(it->get<std::uint64_t>()));
    if (it->is_number_integer())
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(it->get<std::int64_t>()));
    return std::nullopt;
}

Status mark_run_synced(const HeldFolder& run_dir, Json& metadata) {
    if (!metadata.is_object())
        return Error::msg(fmt::format("Metadata at {} is not a JSON object", (run_dir / kMetadataFile).string()));
    metadata["sync_completed_at_ms"] = unix_now_ms();
    return write_metadata_file(run_dir, metadata);
}

awaitable<Result<SyncOutcome>> sync_run_dir(const fs::path& run_dir, const SyncIngestFactory& make_ingest) {
    // Opened once (it may be a link or lie under one); nothing below it is
    // reached through a link, and one at `files` is refused, naming it.
    auto run = HeldFolder::open_named(run_dir);
    if (!run) {
        if (!run.error().is_os()) co_return run.error().context("Failed to open " + run_dir.string());
        co_return Error::msg(
            fmt::format("No metadata file found at {}", (run_dir / "files" / "velmora-metadata.json").string()));
    }
    auto present = state_file_exists(*run, kMetadataFile);
    if (!present) co_return present.error();
    if (!*present)
        co_return Error::msg(
            fmt::format("No metadata file found at {}", (run_dir / "files" / "velmora-metadata.json").string()));
    SocketBases socket_bases(socket_fallback_paths());
    auto outcome = co_await sync_run_dir(*run, make_ingest, socket_bases);
    co_return outcome;
}

awaitable<Result<SyncOutcome>> sync_run_dir(const HeldFolder& run, const SyncIngestFactory& make_ingest,
                                            SocketBases& socket_bases) {
    const fs::path& run_dir = run.path();

    // Held to the end of this sync: neither a second sync nor a reporter of
    // the run may touch its log beside this one. Taken before the metadata
    // is read so that it sees what the holder before wrote.
    auto lock = try_lock_run(run);
    if (!lock) co_return lock.error();
    if (!*lock) {
        // A reporter of the run records it, or another sync replays it: the
        // metadata, read without the lock, tells the usual cases apart.
        if (auto metadata = read_run_metadata(run); metadata)
            if (auto skipped = skip_by_metadata(*metadata)) co_return *skipped;
        print_line(fmt::format("Run directory {} is being recorded or synced by another process, skipping",
                               run_dir.string()));
        co_return SyncOutcome::Busy;
    }

    auto read = read_run_metadata(run);
    if (!read) co_return read.error();
    Json& metadata = read->object;
    const std::string& run_id = read->run_id;
    const auto pid = read->pid;
    std::optional<std::string> storage_key;
    if (auto it = metadata.find("storage_key"); it != metadata.end() && it->is_string())
        storage_key = it->get<std::string>();
    if (auto skipped = skip_by_metadata(*read)) co_return *skipped;
    // Every file of the run it acts on is judged before it acts on any: a
    // second name refused here has sent, emptied and set back nothing.
    if (auto judged = judge_acted_on_files(run, acted_on_run_files(run_id)); !judged) co_return judged.error();

    // Its reporter is gone: so is any use of the socket folder it left.
    if (auto stale = remove_abandoned_socket_folder(run); !stale)
        log::warn(kSyncLog, "{}", stale.error().display());
    else if (*stale)
        log::info(kSyncLog, "Removed the socket folder {} the reporter of run {} left", (*stale)->string(), run_id);
    // A reporter killed before `socket.path` named its folder left it in
    // one of the places the folder rule may choose.
    SocketFolderSweep swept = remove_unnamed_socket_folders(run_id, socket_bases);
    for (const fs::path& folder : swept.removed)
        log::info(kSyncLog, "Removed the socket folder {} the reporter of run {} left", folder.string(), run_id);
    for (const Error& failure : swept.failed) log::warn(kSyncLog, "{}", failure.display());
    // And the socket it bound in the run folder.
    if (auto socket = remove_abandoned_run_socket(run); !socket)
        log::warn(kSyncLog, "{}", socket.error().display());
    else if (*socket)
        log::info(kSyncLog, "Removed the socket {} the reporter of run {} left",
                  (run / std::string(kRunSocketFile)).string(), run_id);

    keep_others_from_writing_run_logs(run);
    log::info(kSyncLog, "Syncing run {} from {}", run_id, run_dir.string());
    auto settings = resolve_reporter_settings(run_dir, run_id);
    if (!settings) co_return settings.error();
    // Online settings were checked as they were resolved; offline ones not.
    if (settings->offline)
        if (auto st = check_api_key_url("VELMORA_HOST", settings->base_url); !st.ok()) co_return st.error();

    // A stop the service confirmed, with no newer stop pending: the run
    // ended cleanly and must not be stopped again as a crash. Rows the SDK
    // logged after that stop still go out; the stop stays the confirmed one.
    std::optional<Json> confirmed_stop;
    const fs::path wal_name = settings->wal_path.filename();
    if (!run.stat(kPendingFinishFile, Open::LastLinkFollowed)) {
        auto record = read_finish_record(run);
        if (!record) {
            log::warn(kSyncLog, "Ignoring unreadable finish record of run {}: {}", run_id, record.error().display());
        } else if (*record && finish_record_matches(**record, pid)) {
            // A histogram replay a reporter had to leave (its service
            // refused it) is still to be sent, clean stop or not.
            if (!log_holds_rows(run, wal_name, run_id) && !run.stat(kHistogramsCommittedFile)) {
                sweep_litter(run, run_id);
                if (auto marked = mark_run_synced(run, metadata); !marked) co_return marked.error();
                log::info(kSyncLog, "Run {} already finished (stop confirmed), marked synced", run_id);
                if (auto aside = report_log_kept_aside(run_id, run, wal_name); aside > 0)
                    print_line(fmt::format("Run {} already finished, nothing to sync except the {} file(s) kept aside",
                                           run_id, aside));
                else
                    print_line(fmt::format("Run {} already finished, nothing to sync", run_id));
                co_return SyncOutcome::FinishedCleanly;
            }
            log::info(kSyncLog, "Run {} logged rows after its confirmed stop; replaying them", run_id);
            confirmed_stop = std::move((*record)->stop);
        }
    }

    auto ingest = make_ingest(*settings);

    auto recovered = recover_run_dir(run, wal_name, pid, storage_key, run_id, confirmed_stop);
    if (!recovered) co_return recovered.error();
    // Emptying a log that still holds what cannot be placed would lose it:
    // those records go aside first, on disk before the replay empties the
    // log, and the rest is replayed.
    if (recovered->unreplayable_records > 0) {
        auto kept = keep_unreplayable_records_aside(run, wal_name, run_id);
        if (!kept)
            co_return Error::msg(fmt::format(
                "{} record(s) of the write-ahead log of run {} cannot be replayed (undecodable, or values "
                "logged before any init) and could not be kept aside: {}; the log is kept at {} and the run "
                "is not synced",
                recovered->unreplayable_records, run_id, kept.error().display(), settings->wal_path.string()));
        if (*kept)
            log::warn(kSyncLog,
                      "{} record(s) of the write-ahead log of run {} cannot be replayed (undecodable, or values "
                      "logged before any init); they are kept in {}",
                      (*kept)->records, run_id, (*kept)->file.string());
    }

    auto replayed = co_await replay_recovered_run(run_id, *ingest, *recovered, batch_limits_of(*settings));
    if (!replayed)
        co_return replayed.error();

    if (recovered->storage_key) metadata["storage_key"] = *recovered->storage_key;
    sweep_litter(run, run_id);
    if (auto marked = mark_run_synced(run, metadata); !marked) co_return marked.error();
    if (auto aside = report_log_kept_aside(run_id, run, wal_name); aside > 0)
        print_line(fmt::format("Synced run {} except the {} file(s) kept aside", run_id, aside));
    else
        print_line(fmt::format("Synced run {}", run_id));
    co_return SyncOutcome::Synced;
}

}  // namespace velmora
