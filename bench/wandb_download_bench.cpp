// Streams one URL to a file through the W&B client's file transfer and
// prints one JSON line: bytes, seconds and this process's peak RSS.
//
//   wandb_download_bench <url> <target file>
//
// bench/wandb_download_bench.py runs it beside `curl -o` on files served by
// nginx; alone it proves nothing.

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <utility>  // std::exchange, which Asio's awaitable.hpp uses unincluded

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "files/held_folder.hpp"
#include "export_wandb/download.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <url> <target file>\n", argv[0]);
        return 2;
    }
    using namespace velmora;
    WandbClient client = new_wandb_client("http://127.0.0.1:1", "bench-key");
    boost::asio::io_context ioc;
    std::optional<DownloadResult<std::uint64_t>> result;
    // The target's folder is held, as an export holds its output folder.
    const std::filesystem::path target = argv[2];
    auto folder = HeldFolder::open(target.parent_path());
    if (!folder) {
        std::fprintf(stderr, "cannot open the target's folder: %s\n", folder.error().display().c_str());
        return 1;
    }
    auto start = std::chrono::steady_clock::now();
    auto task = [&]() -> boost::asio::awaitable<void> {
        result.emplace(co_await stream_wandb_file_to_path(client, argv[1], *folder, target.filename()));
    };
    boost::asio::co_spawn(ioc, task(), boost::asio::detached);
    ioc.run();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!result || !result->ok()) {
        std::fprintf(stderr, "download failed: %s\n", result ? result->error().display().c_str() : "no result");
        return 1;
    }
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    std::printf("{\"bytes\": %llu, \"seconds\": %.3f, \"peak_rss_kib\": %ld}\n",
                static_cast<unsigned long long>(result->value()), secs, ru.ru_maxrss);
    return 0;
}
