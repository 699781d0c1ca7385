// History conversion timings, run by bench/history_convert_bench.mjs beside
// DuckDB on the same W&B-style file.
//   history_convert_bench tsv FILE       convert_history_to_tsv on one thread
//   history_convert_bench parquet FILE   convert_history_to_parquet
//   history_convert_bench tsv-to FILE OUT   stream_history_tsv, its pieces
//                                           written to OUT as they come
// Prints one JSON object: wall seconds, lines or points, output bytes and
// the process's peak resident memory in KiB.

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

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
    const bool to_file = argc == 4 && std::strcmp(argv[1], "tsv-to") == 0;
    if (!to_file && (argc != 3 || (std::strcmp(argv[1], "tsv") != 0 && std::strcmp(argv[1], "parquet") != 0))) {
        std::fprintf(stderr, "usage: history_convert_bench tsv|parquet FILE | tsv-to FILE OUT\n");
        return 2;
    }
    std::vector<std::filesystem::path> files{argv[2]};
    const std::string run_id = "wandbimp_AbCdEfGhIjKlMnOpQrStUvWx";
    double t0 = now();
    if (to_file) {
        std::FILE* f = std::fopen(argv[3], "wb");
        if (f == nullptr) {
            std::perror(argv[3]);
            return 1;
        }
        std::uint64_t bytes[2] = {0, 0};
        bool failed = false;
        HistoryPieceSink write = [&](HistoryTable table, std::string_view lines) {
            bytes[table == HistoryTable::Scalars ? 0 : 1] += lines.size();
            if (table == HistoryTable::Scalars && std::fwrite(lines.data(), 1, lines.size(), f) != lines.size())
                failed = true;
        };
        auto out = stream_history_tsv(run_id, files, write);
        failed |= std::fclose(f) != 0;
        double seconds = now() - t0;
        if (!out || failed) {
            std::fprintf(stderr, "%s\n", out ? "write failed" : out.error().display().c_str());
            return 1;
        }
        std::printf("{\"seconds\": %.6f, \"lines\": %llu, \"bytes\": %llu, \"histogram_bytes\": %llu, \"peak_rss_kib\": %ld}\n",
                    seconds, (unsigned long long)out->scalar_rows, (unsigned long long)bytes[0],
                    (unsigned long long)bytes[1], peak_rss_kib());
        return 0;
    }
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
