#pragma once
// The reporter's network side as the loop drives it: registration, batch
// flushes, snapshots, heartbeats, config, console log, media and the finish.
// The loop owns the one instance of an online run and calls it on its
// events; offline runs have none. Every call runs on the loop task and only
// starts tasks, which report back through the TaskResultSender.

#include <utility>

#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "async/channel.hpp"
#include "config/reporter_settings.hpp"
#include "reporter/background_task.hpp"
#include "reporter/finish.hpp"
#include "reporter/loop_wakeups.hpp"
#include "reporter/media.hpp"
#include "reporter/reporter_uploads.hpp"
#include "reporter/run_context.hpp"
#include "reporter/run_state.hpp"
#include "reporter/shutdown_limits.hpp"
#include "reporter/wal_backlog.hpp"
#include "wal/wal.hpp"

namespace velmora {

class OnlineWork : public TaskSpawner {
public:
    // `run_dir` is the run folder held open: what the work reads, writes and
    // uploads below it is reached from there, never through a link.
    OnlineWork(const ReporterSettings& settings, HeldFolder run_dir, boost::asio::any_io_executor ex,
               TaskResultSender results);
    // With the service behind other implementations (tests, benchmarks).
    OnlineWork(const ReporterSettings& settings, HeldFolder run_dir, boost::asio::any_io_executor ex,
               TaskResultSender results, std::shared_ptr<ReporterIngest> ingest,
               std::shared_ptr<ReporterUploads> uploads);
    ~OnlineWork() override;

    // Reads what an earlier reporter left in the log, to go in front of the
    // first run state's buffers. A log that cannot be read is an error: the
    // caller keeps it aside rather than let a compaction drop its rows.
    Status load_backlog();
    // Posts the histogram replay a sync committed in a task
    // (reporter/replay_take_over.hpp); registration waits for its result.
    void start_histogram_replay();
    bool histogram_replay_out() const { return replay_out_; }

    // TaskSpawner
    void spawn_run_start(RunState& state) override;
    void spawn_config_upload(RunState& state) override;
    void start_media_upload(MediaMessage notice, const std::string& storage_key) override;

    // Loop events.
    void after_socket_read(std::optional<RunState>& state);  // early flush
    void on_flush_tick(std::optional<RunState>& state, Wal& wal);
    void on_heartbeat_tick(std::optional<RunState>& state);
    void on_snapshot_tick(std::optional<RunState>& state);
    void on_console_log_changed(std::optional<RunState>& state);
    void handle_task_result(loop_event::TaskResult result, std::optional<RunState>& state, Wal& wal);
    void collect_finished_media();

    // Shutdown: each wait reads task results from the loop's channel itself.
    boost::asio::awaitable<void> wait_for_config_upload(std::optional<RunState>& state, Wal& wal,
                                                        Receiver<ReporterEvent>& events);
    void spawn_run_finish(std::optional<RunState>& state);
    boost::asio::awaitable<void> wait_for_finish_tasks(std::optional<RunState>& state, Wal& wal,
                                                       Receiver<ReporterEvent>& events);
    boost::asio::awaitable<void> wait_for_media_uploads();
    void set_shutdown_limits(const ShutdownLimits& limits) { shutdown_limits_ = limits; }

private:
    // handle_task_result, with the finish's memory of the flush failure it
    // last said (TaskResultContext::said_flush_failure).
    void apply_task_result(loop_event::TaskResult result, std::optional<RunState>& state, Wal& wal,
                           std::string* said_flush_failure);
    TaskResultContext result_context(Wal* wal);
    FinishContext finish_context(Wal* wal);
    // Waits for the next task result until `token` fires; other events are
    // dropped (shutdown no longer serves them).
    boost::asio::awaitable<std::optional<loop_event::TaskResult>> next_result(
        Receiver<ReporterEvent>& events, const CancelToken& token);

    const ReporterSettings& settings_;
    HeldFolder run_dir_;
    boost::asio::any_io_executor ex_;
    TaskResultSender results_;
    TaskEnv env_;
    std::shared_ptr<ReporterUploads> uploads_;
    std::optional<MediaUploads> media_;
    BatchLimits limits_;
    // What an earlier reporter left in the log, put in front of the first
    // run state's buffers.
    std::optional<WalBacklog> backlog_;
    ShutdownLimits shutdown_limits_;
    // A sync's committed histogram replay is being posted: the run is not
    // registered before its result is applied.
    bool replay_out_ = false;
    // The snapshot a landed replay left, merged into the run's once it is
    // registered.
    std::optional<Json> replay_snapshot_;
};

}  // namespace velmora
