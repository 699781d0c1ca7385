// The media stage of one run's export: the run's "media/" files, one after
// another, each to the same relative path in the run folder.

#include "logging/log.hpp"
#include "export_wandb/download.hpp"
#include "export_wandb/export_run.hpp"

namespace velmora {

namespace {

// The refresh step for one media file: its record asked for again by name.
RefreshStep refresh_export_media_url(WandbClient client, std::string entity, std::string project,
                                     std::string run_name, std::string file_name) {
    return [client = std::move(client), entity = std::move(entity), project = std::move(project),
            run_name = std::move(run_name),
            file_name = std::move(file_name)]() -> boost::asio::awaitable<Result<RefreshedSource>> {
        auto f = co_await refresh_wandb_file_url(client, entity, project, run_name, file_name);
        if (!f.ok()) co_return std::move(f).take_error();
        co_return RefreshedSource(std::move(*f));
    };
}

}  // namespace

boost::asio::awaitable<Result<std::vector<std::string>>> export_wandb_run_media(WandbClient client, std::string entity,
                                                                                std::string project,
                                                                                std::string run_name,
                                                                                std::string run_state,
                                                                                HeldFolder run_dir,
                                                                                std::shared_ptr<ExportCheckpoint> checkpoint) {
    auto listed = co_await list_wandb_run_files(client, entity, project, run_name, std::string("media/"));
    if (!listed.ok()) co_return std::move(listed).take_error();
    std::vector<std::string> written;
    for (const WandbFile& file : *listed) {
        if (!is_safe_media_path(file.name)) {
            log::warn(kWandbLog, "Skipping file with path traversal: {}", file.name);
            continue;
        }
        // Each folder part of the name is made below the run's folder and
        // never reached through a link.
        TransferStep<std::uint64_t> transfer = [client, run_dir, target = std::filesystem::path(file.name),
                                                listed = listed_size_of(file, run_state)](std::string url) {
            return stream_wandb_file_to_path(client, std::move(url), run_dir, target, 0666, listed);
        };
        RefreshStep refresh = refresh_export_media_url(client, entity, project, run_name, file.name);
        const std::string start = initial_download_url(file);
        Json context = file_download_context(entity, project, run_name, file.name);
        auto size = co_await download_with_url_refresh<std::uint64_t>(client, start, std::move(transfer),
                                                                      std::move(refresh), file, std::move(context));
        if (!size.ok()) co_return std::move(size).take_error();
        export_checkpoint_mark_file_done(*checkpoint, start, file.name, *size);
        written.push_back(file.name);
    }
    co_return written;
}

}  // namespace velmora
