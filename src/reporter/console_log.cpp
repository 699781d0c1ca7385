#include "reporter/console_log.hpp"

#include <system_error>

#include "common/log.hpp"
#include "reporter/log_target.hpp"

namespace velmora {

namespace {

boost::asio::awaitable<void> console_log_upload_task(std::shared_ptr<ReporterUploads> uploads,
                                                     std::string run_id, std::string storage_key,
                                                     std::filesystem::path log_path,
                                                     TaskResultSender results) {
    results.send(co_await upload_console_log_once(*uploads, std::move(run_id), std::move(storage_key),
                                                  std::move(log_path)));
}

boost::asio::awaitable<void> git_diff_upload_task(std::shared_ptr<ReporterUploads> uploads,
                                                  std::string run_id, std::string storage_key,
                                                  std::filesystem::path diff_path,
                                                  TaskResultSender results) {
    results.send(co_await upload_git_diff_once(*uploads, std::move(run_id), std::move(storage_key),
                                               std::move(diff_path)));
}

}  // namespace

void spawn_console_log_upload(const std::string& run_id, const std::filesystem::path& log_path,
                              RunState& state, const TaskEnv& env,
                              std::shared_ptr<ReporterUploads> uploads) {
    if (!state.registration.registered() || state.console_log_in_flight || !uploads) return;
    // The finish uploads the whole log itself right before the stop, and it
    // waits for no upload to be in flight: with a log that keeps growing,
    // uploads started now would hold the stop back for as long as it grows.
    if (state.finish.stop_outstanding()) return;
    if (!state.registration.storage_key()) {
        log::warn(kReporterLog, "Skipping console log upload for {}: storage_key missing", run_id);
        return;
    }
    std::error_code ec;
    const auto size = std::filesystem::file_size(log_path, ec);
    if (ec || size <= state.console_log_uploaded_bytes) return;
    state.console_log_in_flight = true;
    spawn_reporter_task(env,
                        console_log_upload_task(std::move(uploads), run_id, *state.registration.storage_key(),
                                                log_path, env.results),
                        [](std::string) -> ReporterTaskResult { return task_result::ConsoleLogFailed{}; });
}

boost::asio::awaitable<ReporterTaskResult> upload_console_log_once(ReporterUploads& uploads,
                                                                   std::string run_id,
                                                                   std::string storage_key,
                                                                   std::filesystem::path log_path) {
    // Measured before the upload reads the file: text appended meanwhile
    // leaves the file larger than this, so the next trigger sends it again.
    std::error_code ec;
    std::uint64_t size = std::filesystem::file_size(log_path, ec);
    if (ec) size = 0;
    auto uploaded = co_await uploads.upload_console_log(run_id, storage_key, log_path);
    if (!uploaded.ok()) {
        log::warn(kReporterLog, "Failed to stream console log for {}: {}", run_id,
                  uploaded.error().display());
        co_return task_result::ConsoleLogFailed{};
    }
    log::info(kReporterLog, "Streamed console log for {} ({} bytes)", run_id, size);
    co_return task_result::ConsoleLogUploaded{size};
}

void spawn_git_diff_upload(const std::string& run_id, const std::filesystem::path& run_dir,
                           const RunState& state, const TaskEnv& env,
                           std::shared_ptr<ReporterUploads> uploads) {
    const auto diff_path = run_dir / "files" / "diff.patch";
    std::error_code ec;
    const auto status = std::filesystem::status(diff_path, ec);
    if (ec || !std::filesystem::exists(status) || !state.registration.storage_key() || !uploads) return;
    spawn_reporter_task(env,
                        git_diff_upload_task(std::move(uploads), run_id, *state.registration.storage_key(),
                                             diff_path, env.results),
                        [](std::string) -> ReporterTaskResult { return task_result::DiffFailed{}; });
}

boost::asio::awaitable<ReporterTaskResult> upload_git_diff_once(ReporterUploads& uploads,
                                                                std::string run_id,
                                                                std::string storage_key,
                                                                std::filesystem::path diff_path) {
    auto uploaded = co_await uploads.upload_git_diff(run_id, storage_key, diff_path);
    if (!uploaded.ok()) {
        log::warn(kReporterLog, "Failed to upload diff for {}: {}", run_id, uploaded.error().display());
        co_return task_result::DiffFailed{};
    }
    co_return task_result::DiffUploaded{};
}

}  // namespace velmora
