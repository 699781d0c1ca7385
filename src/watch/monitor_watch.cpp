/*
 * Keeps a map of classified runs and turns changes to it into printed events. Two sources feed the
 * same diff: a subscription result, which replaces the runs, and a one-second tick, which keeps
 * the runs but judges their health again at the current clock. The first result prints a listing
 * and, unless the command runs once, seeds the map. After a lost subscription the new snapshot is
 * compared with the old map, so changes made during the gap are reported too.
 */
#include "watch/monitor_watch.hpp"

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <limits>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "config/cloud_settings.hpp"
#include "watch/convex_runs.hpp"
#include "console/output.hpp"
#include "async/signals.hpp"
#include "basics/visible_text.hpp"
#include "async/sleep.hpp"

namespace velmora {

namespace asio = boost::asio;

namespace {

constexpr const char* kJsonNeedsOnce =
    "`velmora monitor watch --format json` requires `--once`; use `--format ndjson` for streaming.";

std::optional<RunStatus> status_of(const ClassifiedRun* c) {
    if (c == nullptr) return std::nullopt;
    return run_status_from_stop(c->run);
}

// Called for a run that is new or whose status changed, so a stopped run that is running again is
// reported as started.
WatchEventKind status_event(RunStatus s) {
    switch (s) {
        case RunStatus::Running: return WatchEventKind::Started;
        case RunStatus::Finished: return WatchEventKind::Finished;
        case RunStatus::Killed: return WatchEventKind::Killed;
        case RunStatus::Failed: return WatchEventKind::Failed;
        case RunStatus::Crashed: return WatchEventKind::Crashed;
    }
    return WatchEventKind::Started;
}

// Run ids of a state, newest `updatedAt` first (absent counts as 0).
std::vector<const ClassifiedRun*> by_updated_desc(const ClassifiedRuns& state,
                                                  const ClassifiedRuns* exclude_present_in = nullptr) {
    // The pointers lead into `state`, so the result must be used up before that map changes or
    // goes away.
    std::vector<const ClassifiedRun*> out;
    out.reserve(state.size());
    for (const auto& [id, c] : state) {
        // Given the newer state, this leaves just the runs that have vanished from it.
        if (exclude_present_in != nullptr && exclude_present_in->count(id) != 0) continue;
        out.push_back(&c);
    }
    std::stable_sort(out.begin(), out.end(), [](const ClassifiedRun* a, const ClassifiedRun* b) {
        return a->run.updated_at.value_or(0) > b->run.updated_at.value_or(0);
    });
    return out;
}

}  // namespace

// Time alone can change a verdict: with a threshold of 900 s, a run whose last data is 899 s old
// turns stalled one second later. The run data is copied unchanged, so a diff against the old
// state shows health changes only.
ClassifiedRuns reclassify_watch_runs(const ClassifiedRuns& state, std::uint64_t now_ms,
                                     std::uint64_t stalled_after_secs) {
    ClassifiedRuns out;
    for (const auto& [id, c] : state) {
        // The source is walked in key order, so every entry belongs at the end and the hint spares
        // a search.
        out.emplace_hint(out.end(), id, ClassifiedRun{c.run, classify_run(c.run, now_ms, stalled_after_secs)});
    }
    return out;
}

std::vector<WatchRecord> diff_watch_runs(const ClassifiedRuns& previous, const ClassifiedRuns& current,
                                         const WatchFilter& filter, std::uint64_t now_ms) {
    // A current run gives at most one event, by the first cause that fits: a status change hides a
    // health change, and a new stall hides a new warning.
    std::vector<WatchRecord> events;
    for (const ClassifiedRun* c : by_updated_desc(current)) {
        auto it = previous.find(c->run.external_id);
        const ClassifiedRun* p = it == previous.end() ? nullptr : &it->second;
        // Matching on either side is enough. With a status filter of running, a run that has just
        // failed no longer matches, but its earlier state did, so its end is still reported.
        if (!run_matches_filter(c->run, filter) && !(p != nullptr && run_matches_filter(p->run, filter))) continue;
        std::optional<WatchEventKind> kind;
        RunStatus sc = run_status_from_stop(c->run);
        // A run not seen before is reported by its present status: one first seen when already
        // finished gives finished, without a started event.
        if (p == nullptr || status_of(p) != sc) {
            kind = status_event(sc);
        } else {
            RunHealth hp = p->health;
            RunHealth hc = c->health;
            if (hp != RunHealth::Stalled && hc == RunHealth::Stalled) {
                kind = WatchEventKind::Stalled;
            } else if ((hp == RunHealth::Warning || hp == RunHealth::Stalled) && hc == RunHealth::Healthy) {
                // Recovery means fully healthy. A stalled run that comes back with a recent
                // warning falls through to the next branch instead.
                kind = WatchEventKind::Recovered;
            } else if (c->run.warning_count > p->run.warning_count ||
                       (hp != RunHealth::Warning && hc == RunHealth::Warning)) {
                // The count catches a further warning in a run whose health is already warning. A
                // rise from 1 to 3 between two states still gives one event.
                kind = WatchEventKind::WarningAdded;
            }
        }
        if (kind) events.push_back(build_watch_event(*kind, c->run, c->health, now_ms));
    }
    // These runs have no current side, so the filter and the record use their last known data and
    // health.
    for (const ClassifiedRun* p : by_updated_desc(previous, &current)) {
        if (!run_matches_filter(p->run, filter)) continue;
        events.push_back(build_watch_event(WatchEventKind::Disappeared, p->run, p->health, now_ms));
    }
    return events;
}

Status emit_watch_events(const std::vector<WatchRecord>& records, WatchOutput format) {
    for (const auto& r : records) {
        std::string line;
        switch (format) {
            case WatchOutput::Text: line = format_watch_line(r); break;
            case WatchOutput::Ndjson: line = serialize_watch_record(r); break;
            // Watching without `once` refuses this format up front, and a one-time JSON listing
            // goes through write_records_pretty instead.
            case WatchOutput::Json: return Error::msg("internal error: the JSON format cannot stream watch events");
        }
        line += '\n';
        Status s = write_stdout(line);
        // The first failed write ends the batch; the lines before it are already out.
        if (!s) return s;
    }
    return ok_status();
}

Status apply_watch_snapshot(ClassifiedRuns& state, const std::vector<AgentRun>& runs, const WatchFilter& filter,
                            std::uint64_t stalled_after_secs, WatchOutput format, bool first, bool once) {
    if (!first) {
        // One clock reading serves the verdicts and the messages, so an age in a text agrees with
        // the health beside it.
        std::uint64_t now = wall_clock_ms();
        ClassifiedRuns next = classify_watch_runs(runs, now, stalled_after_secs);
        auto events = diff_watch_runs(state, next, filter, now);
        // Must follow the diff, which reads both states. The state advances even when printing
        // fails afterwards.
        state = std::move(next);
        if (events.empty()) return ok_status();
        return emit_watch_events(events, format);
    }
    std::vector<AgentRun> sorted = runs;
    std::stable_sort(sorted.begin(), sorted.end(), [](const AgentRun& a, const AgentRun& b) {
        return a.updated_or_started() > b.updated_or_started();
    });
    auto listing = filter_classified_runs(sorted, filter, wall_clock_ms(), stalled_after_secs);
    // An empty one-time listing gives [] in JSON, no output in NDJSON and a sentence in text. The
    // state stays unset, as the caller ends after this.
    if (once) {
        switch (format) {
            case WatchOutput::Json: return write_records_pretty(listing);
            case WatchOutput::Ndjson: return emit_watch_events(listing, format);
            case WatchOutput::Text:
                if (listing.empty()) return write_stdout("No matching runs.\n");
                return emit_watch_events(listing, format);
        }
    }
    // Runs outside the filter are kept as well, so one that comes to match later is compared with
    // its own past and not taken for new.
    state = classify_watch_runs(runs, wall_clock_ms(), stalled_after_secs);
    return emit_watch_events(listing, format);
}

std::uint64_t reconnect_delay_secs(std::uint32_t counter) {
    // Capping the shift at 5 keeps it within 64 bits however far the counter grows; 5 gives 32,
    // which the next line cuts to 30.
    std::uint64_t delay = std::uint64_t{1} << std::min<std::uint32_t>(counter, 5);
    return std::min<std::uint64_t>(delay, 30);
}

asio::awaitable<bool> wait_before_reconnect(const std::string& reason, std::uint32_t& counter,
                                            const CancelToken& interrupted) {
    std::uint64_t delay = reconnect_delay_secs(counter);
    // Stops at the maximum, since wrapping round to 0 would bring back the shortest wait.
    if (counter < std::numeric_limits<std::uint32_t>::max()) ++counter;
    std::string notice = fmt::format("{}. Reconnecting in {}s...\n", visible_text(reason), delay);
    // Standard error keeps the notice out of the records, which a reader may be parsing from
    // standard output.
    std::fputs(notice.c_str(), stderr);
    std::fflush(stderr);
    bool slept = co_await sleep_for(std::chrono::seconds(delay), &interrupted);
    co_return !slept;
}

namespace {

asio::awaitable<Status> watch_runs(WatchOptions o, const std::string& api_key);

}  // namespace

asio::awaitable<Status> run_monitor_watch(WatchOptions o) {
    if (o.format == WatchOutput::Json && !o.once) co_return Error::msg(kJsonNeedsOnce);
    auto settings = resolve_cloud_settings();
    if (!settings) co_return std::move(settings).take_error();
    // watch_runs takes the key by reference. Awaiting it here keeps this frame, and `settings`
    // with it, alive until the watch ends.
    co_return co_await watch_runs(std::move(o), settings->api_key);
}

namespace {

asio::awaitable<Status> watch_runs(WatchOptions o, const std::string& api_key) {
    WatchFilter filter{o.run_id, o.project, o.status};
    auto first = co_await subscribe_run_watch(api_key, o.run_id);
    if (!first) co_return std::move(first).take_error();
    ClassifiedRuns state;
    Status applied = apply_watch_snapshot(state, first->runs, filter, o.stalled_after_secs, o.format, true, o.once);
    if (!applied || o.once) co_return applied;
    std::optional<RunWatch> watch(std::move(*first));

    // Ctrl-C ends the watch normally from here on; a failure to listen for
    // it counts as Ctrl-C.
    auto ex = co_await asio::this_coro::executor;
    CancelToken interrupted;
    SignalListener ctrl_c(SignalPlan{.signals = {SIGINT}}, interrupted);
    if (!ctrl_c.installed()) interrupted.cancel();

    using Steady = std::chrono::steady_clock;
    auto next_tick = Steady::now();  // the first tick is due at once
    std::uint32_t counter = 0;
    for (;;) {
        // Each wait below only has to wake up and continue; this check then tells an interrupt
        // from a tick.
        if (interrupted.cancelled()) co_return ok_status();
        // Ticks follow the steady clock, which a change of the system time cannot move. Ages need
        // the wall clock, being measured against the runs' timestamps.
        auto now = Steady::now();
        if (now >= next_tick) {
            // Missed ticks are skipped, not made up.
            next_tick += std::chrono::seconds(1);
            // After a delay of 5 s, adding one second would leave the tick in the past and fire it
            // several times in a row, so it is set one second from now.
            if (next_tick <= now) next_tick = now + std::chrono::seconds(1);
            std::uint64_t now_ms = wall_clock_ms();
            ClassifiedRuns next = reclassify_watch_runs(state, now_ms, o.stalled_after_secs);
            auto events = diff_watch_runs(state, next, filter, now_ms);
            state = std::move(next);
            if (!events.empty()) {
                Status s = emit_watch_events(events, o.format);
                if (!s) co_return s;
            }
            continue;
        }

        // A child token lets the tick end this one wait without ending the watch, while Ctrl-C
        // still reaches it through the parent.
        CancelToken wake = interrupted.child();
        std::optional<ConvexResult> item;
        {
            // `now` is below `next_tick` on this path, so the time left is positive.
            Deadline until_tick(ex, next_tick - now, wake);
            item = co_await watch->subscription.next(&wake);
        }
        if (item) {
            auto runs = runs_from_convex_result(*item, o.run_id);
            // A result that cannot be read ends the command, whereas a lost connection is retried
            // below.
            if (!runs) co_return std::move(runs).take_error();
            Status s = apply_watch_snapshot(state, *runs, filter, o.stalled_after_secs, o.format, false, false);
            if (!s) co_return s;
            continue;
        }
        if (wake.cancelled()) continue;  // the tick, or Ctrl-C: checked above

        // The subscription ended: reconnect until it works or Ctrl-C.
        std::string reason = "Watch stream disconnected";
        if (auto cause = watch->subscription.end_cause(); !cause.empty()) reason += ": " + cause;
        for (;;) {
            // The counter grows with each failed attempt, so the waits run 1, 2, 4 seconds and so
            // on, each announced with the latest reason.
            bool ctrl_c = co_await wait_before_reconnect(reason, counter, interrupted);
            if (ctrl_c) co_return ok_status();
            auto again = co_await subscribe_run_watch(api_key, o.run_id);
            if (!again) {
                reason = "Watch reconnect failed: " + again.error().display();
                continue;
            }
            // The next loss starts again with a wait of 1 s.
            counter = 0;
            watch.reset();
            watch.emplace(std::move(*again));
            // `first` is false although the subscription is new: the snapshot is diffed against
            // the state from before the loss, and the full listing is not printed again.
            Status s = apply_watch_snapshot(state, watch->runs, filter, o.stalled_after_secs, o.format, false, false);
            if (!s) co_return s;
            break;
        }
    }
}

}  // namespace

}  // namespace velmora
