/*
 * Rebuilds the state of a run from the files its reporter left. recover_run_dir takes the terminal
 * event, the snapshot, the log, the histogram replay and the config in turn, and gives up at the
 * first one it cannot read. Log payloads go through WalReplayFold, which must see them in log
 * order because values take their names and validity from what came before. scan_wal uses it for
 * totals alone, WalValueReader for one value at a time, and replay_wal_payloads for everything in
 * memory. The functions at the end turn recovered records into buffered chunks and table rows.
 */
#include "sync_state/recovery.hpp"

#include <algorithm>

#include "cloud/point_lines.hpp"
#include "files/held_folder.hpp"
#include "logging/log.hpp"
#include "socket/frame_buffer.hpp"
#include "sync_state/finish_record.hpp"
#include "sync_state/histogram_replay_file.hpp"
#include "sync_state/inflight_batch.hpp"
#include "sync_state/state_files.hpp"
#include "wal/wal_reader.hpp"

namespace velmora {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "velmora::sync";

// Damage is looked past for records as long as any frame a sender may send.
static_assert(WalRecordReader::kLongestResyncRecord >= MAX_FRAME_SIZE);

// Joins the lambdas into one visitor. A lambda for the exact message type wins over the generic
// `auto&` one, which therefore takes just the types without a handler of their own.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// A key that is absent changes nothing. A name that is not a string is ignored, while notes that
// are present but not a string, such as null, clear the notes.
void apply_update(InitMessage& init, const Json& fields) {
    if (!fields.is_object()) return;
    if (auto it = fields.find("name"); it != fields.end() && it->is_string())
        init.name = it->get<std::string>();
    if (auto it = fields.find("tags"); it != fields.end()) init.tags = *it;
    if (auto it = fields.find("notes"); it != fields.end()) {
        if (it->is_string())
            init.notes = it->get<std::string>();
        else
            init.notes.reset();
    }
}

}  // namespace

WalReplayFold::WalReplayFold(std::string run_id, bool quiet) : run_id_(std::move(run_id)), quiet_(quiet) {}

// Gives a value for metrics and histograms only; every other record leaves `made` empty and at
// most changes the state later records are read with. The lost count takes in payloads that do not
// decode and values before the init, but not names or updates before it, as those carry no rows.
// Quiet silences the warnings, not the count.
WalReplayFold::Value WalReplayFold::add(std::string_view payload) {
    Value made;
    auto decoded = decode_sdk_message(payload);
    if (!decoded) {
        if (!quiet_) log::warn(kTarget, "WAL recovery: failed to parse record: {}", decoded.error().display());
        ++lost_;
        return made;
    }
    auto before_init = [&](const char* what, bool lost) {
        if (!quiet_) log::warn(kTarget, "WAL recovery: ignoring {} before init for run {}", what, run_id_);
        if (lost) ++lost_;
    };
    std::visit(
        Overloaded{
            [&](InitMessage& m) {
                // The names are taken before the message is moved into init_, which would leave
                // them empty.
                names_ = m.metric_names;
                init_ = std::move(m);
            },
            [&](MetricNamesMessage& m) {
                if (!init_) return before_init("metric names", false);
                names_ = SharedNames(std::move(m.metric_names));
            },
            [&](MetricsMessage& m) {
                if (!init_) return before_init("metrics", true);
                // Maxima, so a record logged with a lower step never takes the run back. Without
                // `ns` the step itself is the watermark: s=12 gives 12 for both, while s=12 with
                // ns=20 leaves the current step at 12 and the implicit one at 20.
                current_step_ = std::max(current_step_, m.s);
                next_implicit_step_ = std::max(next_implicit_step_, m.ns.value_or(m.s));
                ++scalars_;
                made = RecoveredScalarRecord{names_, std::move(m.v), m.s, m.t, m.ns.value_or(m.s)};
            },
            [&](HistogramMessage& m) {
                if (!init_) return before_init("histogram", true);
                std::uint64_t watermark = m.ns.value_or(m.s);
                current_step_ = std::max(current_step_, m.s);
                next_implicit_step_ = std::max(next_implicit_step_, watermark);
                ++histograms_;
                made = RecoveredHistogramRecord{std::move(m.n), std::move(m.bin_edges), std::move(m.counts), m.s,
                                                m.t, watermark};
            },
            [&](UpdateMessage& m) {
                if (!init_) return before_init("update", false);
                apply_update(*init_, m.fields);
            },
            // Config, media, heartbeat, stop, metric definitions and
            // summary live in the state files, not in the log.
            [](auto&) {},
        },
        *decoded);
    return made;
}

// Lets the fold accept values without having seen an init: an empty one stands in, since without
// it each metrics or histogram record would count as lost. An init already read is kept, and only
// the names are replaced.
void WalReplayFold::resume_after_init(std::vector<std::string> names) {
    if (!init_) init_ = InitMessage{};
    names_ = SharedNames(std::move(names));
}

// Carries totals and steps but no rows; a caller that wants the rows collects them from add(). It
// cannot tell an empty log from one without an init, so scan_wal makes that distinction itself.
RecoveredWal WalReplayFold::summary() const {
    if (!init_) return WalNoInit{};
    WalReplayed r;
    r.init = *init_;
    r.current_step = current_step_;
    r.next_implicit_step = next_implicit_step_;
    r.scalar_record_count = scalars_;
    r.histogram_record_count = histograms_;
    return r;
}

// An empty list of payloads gives WalNoInit here, not WalNoData as in scan_wal.
RecoveredWal replay_wal_payloads(const std::vector<std::string>& payloads, const std::string& run_id,
                                 std::size_t* unreplayable) {
    WalReplayFold fold(run_id);
    std::vector<RecoveredScalarRecord> scalars;
    std::vector<RecoveredHistogramRecord> histograms;
    for (const auto& payload : payloads) {
        auto made = fold.add(payload);
        if (auto* s = std::get_if<RecoveredScalarRecord>(&made)) scalars.push_back(std::move(*s));
        if (auto* h = std::get_if<RecoveredHistogramRecord>(&made)) histograms.push_back(std::move(*h));
    }
    if (unreplayable) *unreplayable = fold.unreplayable();
    auto wal = fold.summary();
    if (auto* r = std::get_if<WalReplayed>(&wal)) {
        r->scalar_records = std::move(scalars);
        r->histogram_records = std::move(histograms);
    }
    return wal;
}

WalValueReader::WalValueReader(WalRecordReader records, WalReplayFold fold)
    : records_(std::move(records)), fold_(std::move(fold)) {}

// Both the damage reports and the fold's warnings are off: a lookup may read the same log several
// times, and each pass would repeat them.
Result<WalValueReader> WalValueReader::open(const HeldFolder& run_dir, const fs::path& wal_name,
                                            const std::string& run_id) {
    auto records = WalRecordReader::open(run_dir, wal_name, wal_record_decodes, false);
    if (!records) return records.error();
    return WalValueReader(std::move(*records), WalReplayFold(run_id, true));
}

// Records that make no value are skipped inside the loop, so an empty value from here means the
// end of the log and nothing else.
Result<WalReplayFold::Value> WalValueReader::next() {
    while (true) {
        auto record = records_.next();
        if (!record) return record.error();
        if (!*record) return WalReplayFold::Value{};
        auto made = fold_.add(**record);
        if (!std::holds_alternative<std::monostate>(made)) return made;
    }
}

Result<RecoveredWal> scan_wal(const HeldFolder& run_dir, const fs::path& wal_name, const std::string& run_id,
                              std::size_t* unreplayable, bool report_damage) {
    auto records = WalRecordReader::open(run_dir, wal_name, wal_record_decodes, report_damage);
    if (!records) return records.error();
    WalReplayFold fold(run_id);
    std::size_t count = 0;
    while (true) {
        auto record = records->next();
        if (!record) return record.error();
        if (!*record) break;
        // Counted before decoding, so a log whose records all fail to decode comes out as
        // WalNoInit; WalNoData means that the reader gave no record at all.
        ++count;
        (void)fold.add(**record);
    }
    if (unreplayable) *unreplayable = fold.unreplayable();
    if (count == 0) return RecoveredWal{WalNoData{}};
    return fold.summary();
}

namespace {

// How many records the log holds, damage reported and kept aside as it is
// met: the one pass that does so.
Result<std::size_t> count_log_records(const HeldFolder& run_dir, const fs::path& wal_name) {
    auto records = WalRecordReader::open(run_dir, wal_name, wal_record_decodes);
    if (!records) return records.error();
    std::size_t count = 0;
    while (true) {
        auto record = records->next();
        if (!record) return record.error();
        if (!*record) return count;
        ++count;
    }
}

// The state file wins, and config.json is read only when there is none. A state file that is there
// but does not parse is an error, not a reason to fall back, because config.json would bring no
// metric definitions with it.
Result<RecoveredRunConfig> recover_run_config(const RunPaths& paths, const std::string& run_id) {
    // A file that is not there reads as none.
    auto state_text = read_state_file_text(paths.run_dir, kRunConfigStateFile);
    if (!state_text) return state_text.error();
    if (*state_text) {
        auto state = parse_run_config_state(**state_text);
        if (!state)
            return Error::msg(fmt::format("Failed to parse run config state {}: {}",
                                          (paths.run_dir / kRunConfigStateFile).string(), state.error().display()));
        return RecoveredRunConfig{RunConfigFromStateFile{std::move(state->config),
                                                         std::move(state->metric_definitions)}};
    }
    auto config_text = read_state_file_text(paths.run_dir, kConfigJsonFile, Open::Read);
    if (!config_text) return config_text.error();
    if (*config_text) {
        auto config = parse_state_json(**config_text);
        if (!config)
            return Error::msg(fmt::format("Failed to parse config for run {}: {}: {}", run_id,
                                          (paths.run_dir / kConfigJsonFile).string(), config.error().display()));
        return RecoveredRunConfig{RunConfigFromConfigJson{std::move(*config)}};
    }
    return RecoveredRunConfig{RunConfigMissing{}};
}

}  // namespace

// A recorded finish outranks `confirmed_stop`, and that outranks the crash inferred from a pid.
// With none of the three there is no terminal event to report, and recovery fails.
Result<RecoveredRun> recover_run_dir(const HeldFolder& run_dir, const fs::path& wal_name,
                                     std::optional<std::int32_t> pid, std::optional<std::string> storage_key,
                                     const std::string& run_id, const std::optional<Json>& confirmed_stop) {
    RecoveredRun run;
    run.paths = RunPaths{run_dir, wal_name};
    run.storage_key = std::move(storage_key);
    run.reporter_pid = pid;
    const RunPaths& paths = run.paths;

    // The terminal event; a dead reporter that recorded none crashed.
    auto finish = read_pending_finish_file(run_dir, kPendingFinishFile);
    if (!finish) return finish.error();
    if (*finish) {
        run.terminal_event = std::move(**finish);
    } else if (confirmed_stop) {
        run.terminal_event = *confirmed_stop;
        // Set on this path alone: an event taken from the finish file, or inferred, still counts
        // as unconfirmed.
        run.stop_confirmed = true;
    } else if (pid) {
        log::info(kTarget,
                  "Pending finish state missing for run {}; inferring crashed because reporter pid {} is no "
                  "longer alive",
                  run_id, *pid);
        run.terminal_event = legacy_status_to_stop_event("crashed");
        // Written down at once, so that a later recovery of this folder finds the crash as a
        // recorded finish and needs no pid to infer it.
        if (auto written = write_pending_finish_file(run_dir, kPendingFinishFile, run.terminal_event); !written)
            return written.error();
    } else {
        return Error::msg(fmt::format("Missing pending finish state for orphaned run {} at {}", run_id,
                                      (run_dir / kPendingFinishFile).string()));
    }

    auto snapshot = read_pending_snapshot(run_dir, kPendingSnapshotFile);
    if (!snapshot) return snapshot.error();
    run.pending_snapshot = std::move(*snapshot);
    run.had_pending_snapshot = run.pending_snapshot.has_value();

    // Read twice, a piece at a time: first for how many records it holds,
    // which decides the histogram replay state and is told before any
    // record is looked at; then through the replay, whose warnings follow.
    // Its rows stay in the log for the replay.
    std::size_t wal_records = 0;
    // A log whose stat fails is treated as absent: the count stays 0, which selects the replay
    // states without a log, and nothing is scanned.
    const bool wal_exists = run_dir.stat(wal_name, Open::LastLinkFollowed).ok();
    if (wal_exists) {
        auto counted = count_log_records(run_dir, wal_name);
        if (!counted) return counted.error();
        wal_records = *counted;
    }
    const bool wal_has_records = wal_records > 0;

    // Checked a piece at a time: a replay of many histograms is not held.
    auto committed = open_replay_of_run(run_dir, kHistogramsCommittedFile, run_id);
    if (!committed) return committed.error();
    // Damage is passed on to the caller and does not stop recovery; when no usable lines come with
    // it, the prepared file is looked at next.
    run.unusable_committed_replay = std::move(committed->damage);
    if (committed->lines) {
        // A log emptied of the replay's rows holds none of them, whatever
        // was logged behind it since.
        run.histogram_replay = wal_has_records && !committed->lines->wal_truncated()
                                   ? HistogramReplayState::CommittedWithWal
                                   : HistogramReplayState::CommittedWithoutWal;
    } else {
        // The prepared file matters only without a usable committed one. Whether it counts as with
        // or without the log depends on the record count alone.
        auto prepared = HistogramReplayLines::open(run_dir, kHistogramsPreparedFile);
        if (!prepared) return prepared.error();
        if (!*prepared) {
            run.histogram_replay = HistogramReplayState::NoReplay;
        } else {
            run.histogram_replay = wal_has_records ? HistogramReplayState::PreparedWithWal
                                                   : HistogramReplayState::PreparedWithoutWal;
        }
    }

    if (wal_exists) {
        if (!wal_has_records) {
            log::info(kTarget, "WAL is empty for run {}", run_id);
        } else {
            log::info(kTarget, "Replaying {} WAL records for run {}", wal_records, run_id);
            // Damage reporting is off because count_log_records has already reported it and kept
            // it aside. The fold still warns about records it cannot use and counts them as
            // unreplayable.
            auto read = scan_wal(run_dir, wal_name, run_id, &run.unreplayable_records, false);
            if (!read) return read.error();
            run.wal = std::move(*read);
        }
    }

    // Rows whose histograms were committed have landed: never replay them.
    if (run.histogram_replay == HistogramReplayState::CommittedWithWal) {
        if (!run.pending_snapshot)
            run.wal = WalNoData{};
        else
            clear_replayed_rows(run.wal);
    }

    auto config = recover_run_config(paths, run_id);
    if (!config) return config.error();
    run.run_config = std::move(*config);
    return run;
}

// Handed to the record reader wherever a log is opened here. It uses the same decoder as the fold,
// so the two agree on what a valid payload is.
bool wal_record_decodes(std::string_view payload) { return decode_sdk_message(payload).ok(); }

// Empties rows, counts and current step together, so that the totals match the vectors. The init
// and next_implicit_step stay, the latter still covering the steps of the dropped rows. A log that
// was not replayed is left as it is.
void clear_replayed_rows(RecoveredWal& wal) {
    if (auto* r = std::get_if<WalReplayed>(&wal)) {
        r->scalar_records.clear();
        r->histogram_records.clear();
        r->scalar_record_count = 0;
        r->histogram_record_count = 0;
        r->current_step = 0;
    }
}

// Rows and bytes are counted first, while `r` still owns its names and values. A record that would
// give no rows makes no chunk.
std::optional<ScalarChunk> buffered_chunk(std::string_view run_key, RecoveredScalarRecord r) {
    auto count = count_scalar_rows(run_key, r.metric_names, r.values, r.step, r.time);
    if (count.rows == 0) return std::nullopt;
    ScalarChunk c;
    c.names = std::move(r.metric_names);
    c.values = std::move(r.values);
    c.step = r.step;
    c.time = r.time;
    c.rows = count.rows;
    c.bytes = count.bytes;
    c.step_watermark = r.step_watermark;
    return c;
}

std::optional<HistogramRecord> buffered_histogram(std::string_view run_key, RecoveredHistogramRecord r) {
    if (!is_clean_name(run_key) || !is_clean_name(r.name)) return std::nullopt;
    HistogramRecord h;
    // Measured before the moves below, which empty the name, edges and counts it reads.
    h.bytes = histogram_line_bytes(run_key, r.name, r.step, r.bin_edges, r.counts, r.time);
    h.name = std::move(r.name);
    h.bin_edges = std::move(r.bin_edges);
    h.counts = std::move(r.counts);
    h.step = r.step;
    h.time = r.time;
    h.step_watermark = r.step_watermark;
    return h;
}

// Keeps the order of the records but not their indices: if the second of five gives no rows, four
// chunks come out and the third record is chunk 1. Each record is copied, so the caller's list
// stays whole.
ScalarChunks replay_scalar_chunks(std::string_view run_key, const std::vector<RecoveredScalarRecord>& records) {
    ScalarChunks chunks;
    for (const auto& r : records)
        if (auto c = buffered_chunk(run_key, r)) chunks.push_back(std::move(*c));
    return chunks;
}

// Skips as replay_scalar_chunks does, here for a run key or histogram name that is_clean_name
// refuses; a refused run key leaves the list empty.
HistogramRecords replay_histogram_records(std::string_view run_key,
                                          const std::vector<RecoveredHistogramRecord>& records) {
    HistogramRecords out;
    for (const auto& r : records)
        if (auto h = buffered_histogram(run_key, r)) out.push_back(std::move(*h));
    return out;
}

// Goes through the buffered chunks instead of rendering the records directly, so records without
// rows are left out here too. Passing the full size renders every chunk.
std::string replay_scalar_rows_tsv(std::string_view run_key, const std::vector<RecoveredScalarRecord>& records) {
    auto chunks = replay_scalar_chunks(run_key, records);
    return build_scalar_rows_tsv(run_key, chunks, chunks.size());
}

// The histogram counterpart: refused names are gone before the rows are built, and all remaining
// records are rendered.
std::string replay_histogram_rows_tsv(std::string_view run_key,
                                      const std::vector<RecoveredHistogramRecord>& records) {
    auto hs = replay_histogram_records(run_key, records);
    return build_histogram_rows_tsv(run_key, hs, hs.size());
}

}  // namespace velmora
