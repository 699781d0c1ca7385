/*
 * Rebuilds what a run had logged from the payloads of its write-ahead log, and lays out the paths
 * of its state files. Payloads are folded in log order: an init message opens the run, and metric
 * names, metrics, histograms and updates count only after it. The result is either the init with
 * its rows and step marks, or a marker that no init was found.
 */
#include "sync/recovery.hpp"

#include <algorithm>

#include "common/log.hpp"
#include "sync/finish_record.hpp"

namespace velmora {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "velmora::sync";

// Joins the lambdas into one visitor. A handler naming a message type wins over the generic
// `auto&` one, which therefore catches only the types without a handler of their own.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// A key that is absent leaves its field alone. Notes of any type but string clear the field, so
// {"notes": null} erases them while {} keeps them; a name that is not a string is ignored.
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

RunPaths run_paths(const fs::path& run_dir, const fs::path& wal_path) {
    RunPaths p;
    p.metadata = run_dir / "files" / "velmora-metadata.json";
    p.wal = wal_path;
    p.pending_finish = run_dir / ".velmora-pending-finish.json";
    p.pending_snapshot = run_dir / ".velmora-pending-snapshot.json";
    p.histograms_prepared = run_dir / ".velmora-pending-histograms-prepared.json";
    p.histograms_committed = run_dir / ".velmora-pending-histograms-committed.json";
    p.run_config_state = run_dir / ".velmora-run-config-state.json";
    p.config_json = run_dir / "files" / "config.json";
    p.output_log = run_dir / "files" / "output.log";
    p.diff_patch = run_dir / "files" / "diff.patch";
    p.finish_record = finish_record_path(run_dir);
    return p;
}

// Works on memory alone. A payload that cannot be decoded is logged and skipped, so one bad record
// does not cost the rest of the log.
RecoveredWal replay_wal_payloads(const std::vector<std::string>& payloads, const std::string& run_id) {
    std::optional<InitMessage> init;
    std::vector<std::string> names;
    std::vector<RecoveredScalarRecord> scalars;
    std::vector<RecoveredHistogramRecord> histograms;
    std::uint64_t current_step = 0;
    std::uint64_t next_implicit_step = 0;

    for (const auto& payload : payloads) {
        auto decoded = decode_sdk_message(payload);
        if (!decoded) {
            log::warn(kTarget, "WAL recovery: failed to parse record: {}", decoded.error().display());
            continue;
        }
        std::visit(
            Overloaded{
                [&](InitMessage& m) {
                    // The names must be copied before the move on the next line empties the
                    // message. A second init replaces the first, but rows gathered so far are
                    // kept.
                    names = m.metric_names;
                    init = std::move(m);
                },
                [&](MetricNamesMessage& m) {
                    if (!init) {
                        log::warn(kTarget, "WAL recovery: ignoring metric names before init for run {}", run_id);
                        return;
                    }
                    names = std::move(m.metric_names);
                },
                [&](MetricsMessage& m) {
                    if (!init) {
                        log::warn(kTarget, "WAL recovery: ignoring metrics before init for run {}", run_id);
                        return;
                    }
                    // Each record gets its own copy of the names in force at this point, so a
                    // later names message does not relabel earlier rows.
                    scalars.push_back({names, std::move(m.v), m.s, m.t});
                    current_step = std::max(current_step, m.s);
                    // Without `ns` the step itself is the mark. Records s=5 without ns, then s=3
                    // with ns=9, leave current_step at 5 and next_implicit_step at 9; neither mark
                    // ever goes back.
                    next_implicit_step = std::max(next_implicit_step, m.ns.value_or(m.s));
                },
                [&](HistogramMessage& m) {
                    if (!init) {
                        log::warn(kTarget, "WAL recovery: ignoring histogram before init for run {}", run_id);
                        return;
                    }
                    std::uint64_t watermark = m.ns.value_or(m.s);
                    histograms.push_back(
                        {std::move(m.n), std::move(m.bin_edges), std::move(m.counts), m.s, m.t, watermark});
                    current_step = std::max(current_step, m.s);
                    next_implicit_step = std::max(next_implicit_step, watermark);
                },
                [&](UpdateMessage& m) {
                    if (!init) {
                        log::warn(kTarget, "WAL recovery: ignoring update before init for run {}", run_id);
                        return;
                    }
                    apply_update(*init, m.fields);
                },
                // Config, media, heartbeat, stop, metric definitions and
                // summary live in the state files, not in the log.
                [](auto&) {},
            },
            *decoded);
    }

    // Every handler that gathers rows needs an init first, so nothing gathered is lost on this
    // return.
    if (!init) return WalNoInit{};
    return WalReplayed{std::move(*init), std::move(scalars), std::move(histograms), current_step,
                       next_implicit_step};
}

// Keeps the init and next_implicit_step; any other outcome of the replay is left untouched.
void clear_replayed_rows(RecoveredWal& wal) {
    if (auto* r = std::get_if<WalReplayed>(&wal)) {
        r->scalar_records.clear();
        r->histogram_records.clear();
        r->current_step = 0;
    }
}

}  // namespace velmora
