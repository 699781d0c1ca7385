/*
 * Keeps the stop in three places that back each other up: pending_stop, the pending finish file
 * and the final status. Persisting fills the last two, loading tries all three in that order, and
 * clearing touches memory alone.
 */
#include "reporter/finish_state.hpp"

#include "cloud/stop_event.hpp"
#include "logging/log.hpp"
#include "sync_state/state_files.hpp"

namespace velmora {

void persist_pending_finish_state(const HeldFolder& run_dir, RunState& state,
                                  const Json& event) {
    if (auto st = write_pending_finish_file(run_dir, kPendingFinishFile, event); !st)
        log::warn("velmora::reporter", "Failed to persist pending finish state for {}: {}",
                  run_dir.path().string(), st.error().display());
    // Set even when the write failed, so that a stop can still be rebuilt from it.
    state.finish.final_status = final_status_from_event(event);
}

std::optional<Json> load_pending_finish_state(const HeldFolder& run_dir,
                                              RunState& state) {
    if (state.finish.pending_stop) {
        std::optional<Json> event = std::move(state.finish.pending_stop);
        // A moved-from optional still holds a value, so without the reset the next call would
        // return a hollow event.
        state.finish.pending_stop.reset();
        return event;
    }
    // A pending finish kept beside a stop the service confirmed is there for
    // a later sync; this reporter sends that stop again only for new rows.
    if (state.finish.confirmed_stop) return std::nullopt;
    auto stored = read_pending_finish_file(run_dir, kPendingFinishFile);
    if (stored.ok() && *stored) return std::move(**stored);
    // After the warning an unreadable file counts like an absent one, and the final status
    // decides.
    if (!stored.ok())
        log::warn("velmora::reporter", "Failed to load pending finish state for {}: {}",
                  run_dir.path().string(), stored.error().display());
    if (state.finish.final_status) return stop_event_from_status(*state.finish.final_status);
    return std::nullopt;
}

void clear_pending_finish(RunState& state) {
    state.finish.pending_stop.reset();
    state.finish.final_status.reset();
}

}  // namespace velmora
