// The `sync` handler: one run directory, or every run directory of the
// run-data folder with a summary of what happened to them.
#include "cli/handlers.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "logging/log.hpp"
#include "logging/log_setup.hpp"
#include "basics/exit_process.hpp"
#include "sync/run_data_dir.hpp"
#include "sync/sync_all.hpp"
#include "sync/sync_run.hpp"

namespace velmora {

boost::asio::awaitable<Status> run_sync_command(SyncArgs args) {
    log::install_stdout_logger("info");
    if (args.path) {
        auto outcome = co_await sync_run_dir(*args.path, make_sync_ingest_client);
        if (!outcome) co_return outcome.error();
        co_return ok_status();
    }
    if (!args.all) {
        std::fputs("Usage: velmora sync <PATH> or velmora sync --all\n", stderr);
        exit_process(1);
    }

    auto data_dir = find_run_data_dir();
    if (!data_dir) co_return data_dir.error();
    log::info("velmora::sync", "Scanning {}", data_dir->path().string());

    auto tally = co_await sync_all_runs(*data_dir, make_sync_ingest_client);
    if (!tally) co_return tally.error();
    std::fputs(fmt::format("Synced {} run(s), skipped {}, failed {}\n", tally->synced, tally->skipped, tally->failed)
                   .c_str(),
               stderr);
    // A scan that left runs unsynced must not look like success to scripts.
    if (tally->failed > 0) co_return Error::msg(fmt::format("Failed to sync {} run(s)", tally->failed));
    co_return ok_status();
}

}  // namespace velmora
