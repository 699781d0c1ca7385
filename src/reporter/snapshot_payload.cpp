/*
 * Turns a run's state into the JSON a snapshot sends, and keeps a copy on disk while it is
 * unconfirmed. Warnings enter through add_run_warning, which changes only the run state;
 * record_run_warning then brings the file up to date too. persist_pending_snapshot writes or
 * removes that file, depending on what changed and whether a snapshot is in flight. File errors
 * are logged, not returned to the caller.
 */
#include "reporter/snapshot_payload.hpp"

#include <chrono>
#include <cmath>

#include "logging/log.hpp"
#include "sync_state/state_files.hpp"

namespace velmora {

Json serialize_run_warnings(const std::vector<RunWarning>& warnings) {
    Json out = Json::array();
    for (const auto& w : warnings) {
        Json o = Json::object();
        // JSON has no NaN or infinity, so a time that is not finite becomes an empty Json value.
        o["ts"] = std::isfinite(w.ts) ? Json(w.ts) : Json();
        o["message"] = w.message;
        o["level"] = w.level;
        out.push_back(std::move(o));
    }
    return out;
}

Json build_snapshot_payload(const std::string& run_id, const RunState& s) {
    // SnapshotState::start clears run_fields_dirty, so the payload must be built before the
    // snapshot is marked in flight, or changed run fields would be left out.
    return build_snapshot_payload(run_id, s, s.snapshot.run_fields_dirty);
}

Json build_snapshot_payload(const std::string& run_id, const RunState& s, bool with_run_fields) {
    Json o = Json::object();
    o["run_id"] = run_id;
    o["current_step"] = s.current_step;
    o["next_implicit_step"] = s.next_implicit_step;
    if (with_run_fields) {
        o["name"] = s.name;
        o["tags"] = s.tags;
        if (s.notes) o["notes"] = *s.notes;
    }
    o["warnings"] = serialize_run_warnings(s.warnings);
    return o;
}

Json build_pending_snapshot(const std::string& run_id, const RunState& state) {
    // Run fields out in a snapshot nobody confirmed yet are kept too.
    return build_snapshot_payload(run_id, state,
                                  state.snapshot.run_fields_dirty || state.snapshot.run_fields_in_flight());
}

bool snapshot_changed(const RunState& s) {
    // Warnings stay in the list until confirm erases them, so this also holds while the snapshot
    // carrying them is in flight.
    return s.snapshot.dirty || s.snapshot.run_fields_dirty || !s.warnings.empty();
}

void persist_pending_snapshot(const HeldFolder& run_dir, const std::string& run_id,
                              const RunState& state) {
    // A snapshot in flight is not confirmed yet: its copy stays, run fields
    // included.
    if (snapshot_changed(state) || state.snapshot.in_flight()) {
        if (auto st = write_json_state_file(run_dir, kPendingSnapshotFile, build_pending_snapshot(run_id, state)); !st)
            log::warn("velmora::reporter", "Failed to persist pending snapshot state for {}: {}",
                      run_id, st.error().display());
    } else if (auto st = remove_state_file(run_dir, kPendingSnapshotFile); !st) {
        log::warn("velmora::reporter", "Failed to clear pending snapshot state for {}: {}", run_id,
                  st.error().display());
    }
}

void add_run_warning(RunState& state, std::string_view level, std::string message) {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before 1970 gives 0.0, not a negative time.
    double ts = since.count() < 0 ? 0.0 : std::chrono::duration<double>(since).count();
    // Only the last warning is compared: A, A, B, A leaves three entries.
    if (!state.warnings.empty() && state.warnings.back().message == message &&
        state.warnings.back().level == level) {
        state.warnings.back().ts = ts;
    } else {
        state.warnings.push_back({std::move(message), std::string(level), ts});
        // With 101 warnings, end minus 100 is the second one, so just the oldest goes.
        if (state.warnings.size() > kMaxRunWarnings)
            state.warnings.erase(state.warnings.begin(),
                                 state.warnings.end() - std::ptrdiff_t(kMaxRunWarnings));
        state.snapshot.dirty = true;
    }
}

void record_run_warning(const HeldFolder& run_dir, const std::string& run_id,
                        RunState& state, std::string_view level, std::string message) {
    add_run_warning(state, level, std::move(message));
    persist_pending_snapshot(run_dir, run_id, state);
}

}  // namespace velmora
