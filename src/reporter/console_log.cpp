#include "reporter/console_log.hpp"

#include "files/held_folder.hpp"
#include "logging/log.hpp"
#include "reporter/log_target.hpp"
#include "sync_state/state_files.hpp"

namespace velmora {

namespace {

boost::asio::awaitable<void> console_log_upload_task(std::shared_ptr<ReporterUploads> uploads,
                                                     std::string run_id, std::string storage_key,
                                                     HeldFolder run_dir, TaskResultSender results) {
    results.send(co_await upload_console_log_once(*uploads, std::move(run_id), std::move(storage_key),
                                                  std::move(run_dir)));
}

boost::asio::awaitable<void> git_diff_upload_task(std::shared_ptr<ReporterUploads> uploads,
                                                  std::string run_id, std::string storage_key,
                                                  HeldFolder run_dir, TaskResultSender results) {
    results.send(co_await upload_git_diff_once(*uploads, std::move(run_id), std::move(storage_key),
                                               std::move(run_dir)));
}

// The console log's size, as a stat by name would give it; none when no
// file is there (or a folder above it is a link, which the upload refuses).
std::optional<std::uint64_t> console_log_size(const HeldFolder& run_dir) {
    auto st = run_dir.stat(kConsoleLogFile, Open::LastLinkFollowed);
    if (!st || !S_ISREG(st->st_mode)) return std::nullopt;
    return std::uint64_t(st->st_size);
}

}  // namespace

void spawn_console_log_upload(const std::string& run_id, const HeldFolder& run_dir, RunState& state,
                              const TaskEnv& env, std::shared_ptr<ReporterUploads> uploads) {
    if (!state.registration.registered() || state.console_log_in_flight || !uploads) return;
    // The finish uploads the whole log itself right before the stop, and it
    // waits for no upload to be in flight: with a log that keeps growing,
    // uploads started now would hold the stop back for as long as it grows.
    if (state.finish.stop_outstanding()) return;
    if (!state.registration.storage_key()) {
        log::warn(kReporterLog, "Skipping console log upload for {}: storage_key missing", run_id);
        return;
    }
    const auto size = console_log_size(run_dir);
    if (!size || *size <= state.console_log_uploaded_bytes) return;
    state.console_log_in_flight = true;
    spawn_reporter_task(env,
                        console_log_upload_task(std::move(uploads), run_id, *state.registration.storage_key(),
                                                run_dir, env.results),
                        [](std::string) -> ReporterTaskResult { return task_result::ConsoleLogFailed{}; });
}

boost::asio::awaitable<ReporterTaskResult> upload_console_log_once(ReporterUploads& uploads,
                                                                   std::string run_id,
                                                                   std::string storage_key,
                                                                   HeldFolder run_dir) {
    // Measured before the upload reads the file: text appended meanwhile
    // leaves the file larger than this, so the next trigger sends it again.
    const std::uint64_t size = console_log_size(run_dir).value_or(0);
    auto uploaded = co_await uploads.upload_console_log(run_id, storage_key, run_dir, kConsoleLogFile);
    if (!uploaded.ok()) {
        log::warn(kReporterLog, "Failed to stream console log for {}: {}", run_id,
                  uploaded.error().display());
        co_return task_result::ConsoleLogFailed{};
    }
    log::info(kReporterLog, "Streamed console log for {} ({} bytes)", run_id, size);
    co_return task_result::ConsoleLogUploaded{size};
}

void spawn_git_diff_upload(const std::string& run_id, const HeldFolder& run_dir, const RunState& state,
                           const TaskEnv& env, std::shared_ptr<ReporterUploads> uploads) {
    if (!run_dir.stat(kGitDiffFile, Open::LastLinkFollowed) || !state.registration.storage_key() || !uploads) return;
    spawn_reporter_task(env,
                        git_diff_upload_task(std::move(uploads), run_id, *state.registration.storage_key(),
                                             run_dir, env.results),
                        [](std::string) -> ReporterTaskResult { return task_result::DiffFailed{}; });
}

boost::asio::awaitable<ReporterTaskResult> upload_git_diff_once(ReporterUploads& uploads,
                                                                std::string run_id,
                                                                std::string storage_key,
                                                                HeldFolder run_dir) {
    auto uploaded = co_await uploads.upload_git_diff(run_id, storage_key, run_dir, kGitDiffFile);
    if (!uploaded.ok()) {
        log::warn(kReporterLog, "Failed to upload diff for {}: {}", run_id, uploaded.error().display());
        co_return task_result::DiffFailed{};
    }
    co_return task_result::DiffUploaded{};
}

}  // namespace velmora
