// The `sync` handler: one run directory, or every run directory of the
// run-data folder with a summary of what happened to them.
#include "cli/handlers.hpp"

#include <malloc.h>

#include <cstdio>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/log_setup.hpp"
#include "common/exit_process.hpp"
#include "sync/run_data_dir.hpp"
#include "sync/sync_all.hpp"
#include "sync/sync_run.hpp"

namespace velmora {

namespace {

boost::asio::awaitable<Status> sync_command(SyncArgs args) {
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
    log::info("velmora::sync", "Scanning {}", data_dir->string());

    auto tally = co_await sync_all_runs(*data_dir, make_sync_ingest_client);
    if (!tally) co_return tally.error();
    std::fputs(fmt::format("Synced {} run(s), skipped {}, failed {}\n", tally->synced, tally->skipped, tally->failed)
                   .c_str(),
               stderr);
    // A scan that left runs unsynced must not look like success to scripts.
    if (tally->failed > 0) co_return Error::msg(fmt::format("Failed to sync {} run(s)", tally->failed));
    co_return ok_status();
}

}  // namespace

boost::asio::awaitable<Status> run_sync_command(SyncArgs args) {
    log::install_stdout_logger("info");
    // The replay hops between the runtime's threads, and each thread that
    // allocates would otherwise get a heap of its own, where the batches it
    // freed stay mapped: over a long log every heap grows to its own peak.
    // One heap keeps sync's memory near one batch's worth, as the reporter's.
    ::mallopt(M_ARENA_MAX, 1);
    // The sync runs on a strand of its own: with several runtime threads, a
    // request completing on another thread must not resume the sync while
    // the thread that started the request is still suspending it.
    auto strand = boost::asio::make_strand(co_await boost::asio::this_coro::executor);
    co_return co_await boost::asio::co_spawn(strand, sync_command(std::move(args)), boost::asio::use_awaitable);
}

}  // namespace velmora
