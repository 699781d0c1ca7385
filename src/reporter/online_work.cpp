/*
 * Steers a run's network work: each call hands the run state and the shared `env_` to a free
 * function that starts a task, and the task's result later comes back through `apply_task_result`,
 * which applies it with callbacks that can start the next task. `replay_out_` holds registration
 * back until the histogram replay's result is in. `env_.results` carries the epoch of the latest
 * init, so it is switched before that state's tasks start. At shutdown the config and finish waits
 * take results off the channel themselves and apply them the same way, each under its own time
 * limit.
 */
#include "reporter/online_work.hpp"

#include <chrono>

#include "cloud/ingest_client.hpp"
#include "cloud/stop_event.hpp"
#include "async/cancel.hpp"
#include "async/sleep.hpp"
#include "logging/log.hpp"
#include "reporter/config_upload.hpp"
#include "reporter/console_log.hpp"
#include "reporter/flush.hpp"
#include "reporter/heartbeat.hpp"
#include "reporter/ingest_client_adapter.hpp"
#include "reporter/ingest_uploads.hpp"
#include "reporter/log_target.hpp"
#include "reporter/registration.hpp"
#include "reporter/replay_take_over.hpp"
#include "reporter/snapshot_cycle.hpp"
#include "reporter/snapshot_payload.hpp"
#include "reporter/apply_task_results.hpp"
#include "reporter/wal_spill.hpp"
#include "sync_state/log_record_window.hpp"

namespace velmora {

// Delegates with no uploads, because they need the client inside the ingest adapter that is made
// in this very call; the body then fills in what the other constructor skipped. The cast holds
// since that adapter is the only ingest this path can carry.
OnlineWork::OnlineWork(const ReporterSettings& settings, HeldFolder run_dir, boost::asio::any_io_executor ex,
                       TaskResultSender results)
    : OnlineWork(settings, std::move(run_dir), ex, results,
                 std::make_shared<IngestClientReporterIngest>(
                     new_ingest_client(settings.base_url, settings.api_key)),
                 nullptr) {
    uploads_ = make_ingest_uploads(static_cast<IngestClientReporterIngest&>(*env_.ingest).client());
    media_.emplace(ex_, uploads_, run_dir_);
}

// Keeps a reference to `settings`, so the caller's object has to outlive this one. Null `uploads`
// leaves `media_` empty, and the media calls then do nothing.
OnlineWork::OnlineWork(const ReporterSettings& settings, HeldFolder run_dir, boost::asio::any_io_executor ex,
                       TaskResultSender results, std::shared_ptr<ReporterIngest> ingest,
                       std::shared_ptr<ReporterUploads> uploads)
    : settings_(settings),
      run_dir_(std::move(run_dir)),
      ex_(ex),
      results_(results),
      env_{ex, std::move(ingest), results},
      uploads_(std::move(uploads)),
      limits_(batch_limits_of(settings)) {
    if (uploads_) media_.emplace(ex_, uploads_, run_dir_);
}

OnlineWork::~OnlineWork() = default;

Status OnlineWork::load_backlog() {
    backlog_.reset();
    auto loaded = load_wal_backlog(run_dir_, settings_.wal_path.filename(), settings_.run_id, kBufferedBytesCap,
                                   kBatchLookupWindow);
    if (!loaded.ok()) return loaded.error();
    // An empty backlog is not kept: `backlog_` having a value means that there is something to
    // attach.
    if (!loaded->empty()) backlog_ = std::move(loaded).value();
    return ok_status();
}

// Built anew for each result. The callbacks capture `this` and the raw `wal`, and `env` points
// into this object, so a context must not outlive either.
TaskResultContext OnlineWork::result_context(Wal* wal) {
    TaskResultContext ctx;
    ctx.run_id = settings_.run_id;
    ctx.run_dir = run_dir_;
    ctx.wal = wal;
    ctx.env = &env_;
    ctx.limits = limits_;
    ctx.spawn_run_finish = [this, wal](RunState& s) {
        auto f = finish_context(wal);
        velmora::spawn_run_finish(f, s);
    };
    ctx.spawn_git_diff_upload = [this](RunState& s) {
        spawn_git_diff_upload(settings_.run_id, run_dir_, s, env_, uploads_);
    };
    ctx.spawn_console_log_upload = [this](RunState& s) {
        velmora::spawn_console_log_upload(settings_.run_id, run_dir_, s, env_, uploads_);
    };
    ctx.apply_stop_result = [this, wal](ReporterTaskResult&& r, RunState& s) {
        auto f = finish_context(wal);
        velmora::apply_stop_result(std::move(r), f, s);
    };
    ctx.apply_replay_result = [this](ReporterTaskResult&& r, std::optional<RunState>& state) {
        // A failed replay gives no snapshot but still lifts the hold, so the run registers whether
        // or not the rows went out.
        replay_snapshot_ = apply_histogram_replay_result(r, settings_.run_id);
        replay_out_ = false;
        // The init that came meanwhile registers now.
        if (state && !state->registration.registered()) velmora::spawn_run_start(settings_.run_id, *state, env_);
    };
    return ctx;
}

FinishContext OnlineWork::finish_context(Wal* wal) {
    FinishContext f;
    f.run_id = settings_.run_id;
    f.run_dir = run_dir_;
    f.limits = limits_;
    f.wal = wal;
    f.env = &env_;
    f.uploads = uploads_;
    return f;
}

void OnlineWork::spawn_run_start(RunState& state) {
    // Called for every init: from now on tasks report for the new state.
    env_.results = results_.for_epoch(state.epoch);
    // The first init of this reporter takes over what an earlier one left.
    if (backlog_) {
        attach_wal_backlog(state, std::move(*backlog_));
        // Moving out of the optional leaves it engaged; without the reset the next init would
        // attach a moved-from backlog.
        backlog_.reset();
    }
    // With a replay out the start is left to `apply_replay_result`, which makes it for whatever
    // state exists by then.
    if (!replay_out_) velmora::spawn_run_start(settings_.run_id, state, env_);
}

void OnlineWork::start_histogram_replay() {
    if (replay_out_) return;
    replay_out_ = true;
    spawn_histogram_replay(settings_.run_id, run_dir_, limits_, env_);
}

void OnlineWork::spawn_config_upload(RunState& state) {
    velmora::spawn_config_upload(settings_.run_id, state, env_);
}

void OnlineWork::start_media_upload(MediaMessage notice, const std::string& storage_key) {
    if (media_) media_->start(settings_.run_id, storage_key, std::move(notice));
}

void OnlineWork::after_socket_read(std::optional<RunState>& state) {
    if (state && early_flush_due(*state, limits_))
        spawn_batch_flush(settings_.run_id, run_dir_, limits_, *state, env_);
}

void OnlineWork::on_flush_tick(std::optional<RunState>& state, Wal& wal) {
    if (state) {
        // Retries a failed run start: `failed()` clears `in_flight` and leaves `registered` false,
        // so the next tick gets here. The replay test keeps a tick from registering the run ahead
        // of the replay's result.
        if (!state->registration.registered() && !state->registration.in_flight() && !replay_out_)
            velmora::spawn_run_start(settings_.run_id, *state, env_);
        if (flush_tick_due(*state, limits_))
            spawn_batch_flush(settings_.run_id, run_dir_, limits_, *state, env_);
        velmora::spawn_config_upload(settings_.run_id, *state, env_);
        auto f = finish_context(&wal);
        velmora::spawn_run_finish(f, *state);
        spawn_console_log_upload(settings_.run_id, run_dir_, *state, env_, uploads_);
    }
}

void OnlineWork::on_heartbeat_tick(std::optional<RunState>& state) {
    if (state) spawn_heartbeat(settings_.run_id, *state, env_, unix_now_ms());
}

void OnlineWork::on_snapshot_tick(std::optional<RunState>& state) {
    // Unlike a heartbeat, a snapshot waits for registration, since a resume reply may still
    // replace the run's steps.
    if (state && state->registration.registered()) spawn_snapshot(settings_.run_id, *state, env_);
}

void OnlineWork::on_console_log_changed(std::optional<RunState>& state) {
    if (state)
        spawn_console_log_upload(settings_.run_id, run_dir_, *state, env_, uploads_);
}

void OnlineWork::handle_task_result(loop_event::TaskResult result, std::optional<RunState>& state,
                                    Wal& wal) {
    apply_task_result(std::move(result), state, wal, nullptr);
}

void OnlineWork::apply_task_result(loop_event::TaskResult result, std::optional<RunState>& state, Wal& wal,
                                   std::string* said_flush_failure) {
    auto ctx = result_context(&wal);
    ctx.said_flush_failure = said_flush_failure;
    velmora::handle_task_result(std::move(result.result), ctx, state, result.epoch);
    // Only a registered run's steps stay as they are (a resume reply sets
    // them): the replay's go in after it.
    if (replay_snapshot_ && state && state->registration.registered()) {
        // Steps are only ever raised: with the run at step 40, a replay at 55 moves it to 55 and
        // marks the snapshot dirty if that is above the acked step, while a replay at 30 leaves it
        // at 40.
        merge_replay_snapshot(*state, *replay_snapshot_);
        replay_snapshot_.reset();
        persist_pending_snapshot(run_dir_, settings_.run_id, *state);
    }
}

void OnlineWork::collect_finished_media() {
    if (media_) media_->collect_finished();
}

void OnlineWork::spawn_run_finish(std::optional<RunState>& state) {
    if (!state) return;
    auto f = finish_context(nullptr);
    velmora::spawn_run_finish(f, *state);
}

boost::asio::awaitable<std::optional<loop_event::TaskResult>> OnlineWork::next_result(
    Receiver<ReporterEvent>& events, const CancelToken& token) {
    for (;;) {
        auto ev = co_await events.receive(&token);
        if (!ev) co_return std::nullopt;
        if (auto* r = std::get_if<loop_event::TaskResult>(&*ev)) co_return std::move(*r);
    }
}

boost::asio::awaitable<void> OnlineWork::wait_for_config_upload(std::optional<RunState>& state,
                                                                Wal& wal,
                                                                Receiver<ReporterEvent>& events) {
    if (!state) co_return;
    velmora::spawn_config_upload(settings_.run_id, *state, env_);
    CancelToken token;
    Deadline deadline(ex_, shutdown_limits_.config_wait, token);
    // Both tests count: a config that is no longer dirty may still have an upload out, whose
    // result has to be applied before shutdown goes on.
    while (state && (state->config_dirty || state->config_uploads_in_flight > 0)) {
        auto result = co_await next_result(events, token);
        if (!result) {
            log::warn(kReporterLog, "Shutdown: timed out waiting for config upload");
            co_return;
        }
        // Results of every kind are applied, not just the config's, so a registration that lands
        // during the wait still takes effect and starts the config upload itself.
        handle_task_result(std::move(*result), state, wal);
        if (state) velmora::spawn_config_upload(settings_.run_id, *state, env_);
    }
}

boost::asio::awaitable<void> OnlineWork::wait_for_finish_tasks(std::optional<RunState>& state,
                                                               Wal& wal,
                                                               Receiver<ReporterEvent>& events) {
    // A replay still out holds the registration, and so the finish, back:
    // both get the finish's time, and what is still out then stays for a
    // sync.
    auto outstanding = [&] { return replay_out_ || (state && finish_outstanding(*state)); };
    if (state) {
        auto f = finish_context(&wal);
        velmora::spawn_run_finish(f, *state);
    }
    if (!outstanding()) co_return;
    auto timed_out = [&] {
        if (replay_out_)
            log::warn(kReporterLog, "Shutdown: timed out waiting for the histogram replay of run {}; it stays "
                                    "for a sync",
                      settings_.run_id);
        if (state && finish_outstanding(*state))
            log::warn(kReporterLog, "Shutdown: timed out waiting for finish tasks");
    };
    // The limit is read off the clock on every pass too: results that come
    // without a wait in between (a flush that fails before it posts) give
    // the deadline's timer no turn.
    const auto limit_at = std::chrono::steady_clock::now() + shutdown_limits_.finish_wait;
    CancelToken token;
    Deadline deadline(ex_, shutdown_limits_.finish_wait, token);
    std::string said_flush_failure;
    while (outstanding()) {
        if (std::chrono::steady_clock::now() >= limit_at) {
            timed_out();
            co_return;
        }
        auto result = co_await next_result(events, token);
        if (!result) {
            timed_out();
            co_return;
        }
        // A flush or a stop that failed is tried again after a pause, never
        // at once: a failure that comes back at once would otherwise
        // repeat it as fast as the loop turns.
        const bool failed = std::holds_alternative<task_result::StopFailed>(result->result) ||
                            std::holds_alternative<task_result::FlushFailed>(result->result);
        apply_task_result(std::move(*result), state, wal, &said_flush_failure);
        if (failed && state && finish_outstanding(*state)) {
            // Awaited into a variable: GCC 12 miscompiles `if (co_await ...)`.
            const bool slept = co_await sleep_for(shutdown_limits_.stop_retry_pause, &token);
            // A sleep cut short means that the token fired, so the time is up.
            if (!slept) {
                timed_out();
                co_return;
            }
        }
        if (state) {
            auto again = finish_context(&wal);
            // Asked again after each result because one can open the way for the next: a replay's
            // result starts the registration, the registration's result lets the finish go, and a
            // failed flush or stop is retried from here.
            velmora::spawn_run_finish(again, *state);
        }
    }
}

boost::asio::awaitable<void> OnlineWork::wait_for_media_uploads() {
    // Has its own limit and takes no event channel, so no task results are applied during this
    // wait.
    if (media_) co_await media_->wait(shutdown_limits_.media_wait);
}

}  // namespace velmora
