// History conversion timings, run by bench/history_convert_bench.mjs beside
// DuckDB on the same W&B-style file.
//   history_convert_bench tsv FILE       convert_history_to_tsv on one thread
//   history_convert_bench parquet FILE   convert_history_to_parquet
// Prints one JSON object: wall seconds, lines or points, output bytes and
// the process's peak resident memory in KiB.

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "import_wandb/converter.hpp"
#include "import_wandb/history_tsv.hpp"

using namespace velmora;

namespace {

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

long peak_rss_kib() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || (std::strcmp(argv[1], "tsv") != 0 && std::strcmp(argv[1], "parquet") != 0)) {
        std::fprintf(stderr, "usage: history_convert_bench tsv|parquet FILE\n");
        return 2;
    }
    std::vector<std::filesystem::path> files{argv[2]};
    const std::string run_id = "wandbimp_AbCdEfGhIjKlMnOpQrStUvWx";
    double t0 = now();
    if (std::strcmp(argv[1], "tsv") == 0) {
        auto out = convert_history_to_tsv(run_id, files);
        double seconds = now() - t0;
        if (!out) {
            std::fprintf(stderr, "%s\n", out.error().display().c_str());
            return 1;
        }
        std::printf("{\"seconds\": %.6f, \"lines\": %llu, \"bytes\": %zu, \"histogram_bytes\": %zu, \"peak_rss_kib\": %ld}\n",
                    seconds, (unsigned long long)out->scalar_rows, out->scalar_tsv.size(), out->histogram_tsv.size(),
                    peak_rss_kib());
        return 0;
    }
    auto out = convert_history_to_parquet(run_id, files);
    double seconds = now() - t0;
    if (!out) {
        std::fprintf(stderr, "%s\n", out.error().display().c_str());
        return 1;
    }
    std::printf("{\"seconds\": %.6f, \"lines\": %llu, \"bytes\": %zu, \"histogram_bytes\": %zu, \"peak_rss_kib\": %ld}\n",
                seconds, (unsigned long long)out->scalar_rows, out->scalar_parquet ? out->scalar_parquet->size() : 0,
                out->histogram_parquet ? out->histogram_parquet->size() : 0, peak_rss_kib());
    return 0;
}
