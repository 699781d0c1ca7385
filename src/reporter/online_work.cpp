// The network side is not in this build yet: an online reporter records
// everything in its write-ahead log and state files, exactly as an offline
// one does, and `velmora sync` uploads the run later.
#include "reporter/online_work.hpp"

#include "common/log.hpp"

namespace velmora {

OnlineWork::OnlineWork(const ReporterSettings& settings, boost::asio::any_io_executor ex,
                       TaskResultSender results)
    : settings_(settings), ex_(std::move(ex)), results_(std::move(results)) {}

OnlineWork::~OnlineWork() = default;

void OnlineWork::spawn_run_start(RunState&) {
    log::warn("velmora::reporter", "Uploads are not available in this build; run {} is kept for `velmora sync`",
              settings_.run_id);
}
void OnlineWork::spawn_config_upload(RunState&) {}
void OnlineWork::start_media_upload(MediaMessage, const std::string&) {}
void OnlineWork::after_socket_read(std::optional<RunState>&) {}
void OnlineWork::on_flush_tick(std::optional<RunState>&, Wal&) {}
void OnlineWork::on_heartbeat_tick(std::optional<RunState>&) {}
void OnlineWork::on_snapshot_tick(std::optional<RunState>&) {}
void OnlineWork::on_console_log_changed(std::optional<RunState>&) {}
void OnlineWork::handle_task_result(ReporterTaskResult, std::optional<RunState>&, Wal&) {}
void OnlineWork::collect_finished_media() {}
void OnlineWork::spawn_run_finish(std::optional<RunState>&) {}

boost::asio::awaitable<void> OnlineWork::wait_for_config_upload(std::optional<RunState>&, Wal&,
                                                                Receiver<ReporterEvent>&) {
    co_return;
}
boost::asio::awaitable<void> OnlineWork::wait_for_finish_tasks(std::optional<RunState>&, Wal&,
                                                               Receiver<ReporterEvent>&) {
    co_return;
}
boost::asio::awaitable<void> OnlineWork::wait_for_media_uploads() { co_return; }

}  // namespace velmora
