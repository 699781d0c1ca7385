// Parquet decode and encode timings, run by bench/parquet_bench.mjs beside
// DuckDB on the same files.
//   parquet_bench read FILE [REPEATS]   decode every column of FILE
//   parquet_bench write FILE POINTS     encode POINTS scalar points to FILE
// Prints one JSON object with the best wall time in seconds.

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>

#include "formats/parquet_reader.hpp"
#include "formats/parquet_writer.hpp"

using namespace velmora::formats;

namespace {

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

int read_mode(const char* path, int repeats) {
    double best = 1e100;
    double checksum = 0;
    int64_t rows = 0;
    for (int rep = 0; rep < repeats; ++rep) {
        double t0 = now();
        auto src = open_file_source(path);
        if (!src) {
            std::fprintf(stderr, "%s\n", src.error().display().c_str());
            return 1;
        }
        auto file = ParquetFile::open(*src);
        if (!file) {
            std::fprintf(stderr, "%s\n", file.error().display().c_str());
            return 1;
        }
        auto reader = (*file)->reader();
        checksum = 0;
        rows = 0;
        while (true) {
            auto b = (*reader)->next();
            if (!b) {
                std::fprintf(stderr, "%s\n", b.error().display().c_str());
                return 1;
            }
            if (!*b) break;
            rows += (*b)->num_rows;
            // Touch one value per column so nothing is optimised away.
            for (const Array& a : (*b)->columns)
                if (auto v = a.numeric_as_f64(a.length - 1)) checksum += *v;
        }
        best = std::min(best, now() - t0);
    }
    std::printf("{\"seconds\": %.6f, \"rows\": %lld, \"checksum\": %.6g}\n", best, (long long)rows, checksum);
    return 0;
}

int write_mode(const char* path, int64_t points) {
    const size_t n = static_cast<size_t>(points);
    std::vector<std::string> run(n, "run-0123456789"), metric(n);
    std::vector<uint64_t> step(n);
    std::vector<double> value(n);
    std::vector<int64_t> wall(n);
    for (int64_t i = 0; i < points; ++i) {
        metric[size_t(i)] = "metric/" + std::to_string(i % 100);
        step[size_t(i)] = uint64_t(i / 100);
        value[size_t(i)] = std::sin(double(i));
        wall[size_t(i)] = 1700000000000 + i / 100;
    }
    RecordBatch b;
    auto field = [](const char* n, TypeId id) { return Field{n, DataType{id, 0, {}}, false}; };
    b.schema = {field("run_id", TypeId::Utf8), field("metric", TypeId::Utf8), field("step", TypeId::UInt64),
                field("value", TypeId::Float64), field("wall_time_ms", TypeId::Int64)};
    b.columns = {utf8_array(run), utf8_array(metric), primitive_array(TypeId::UInt64, step),
                 primitive_array(TypeId::Float64, value), primitive_array(TypeId::Int64, wall)};
    b.num_rows = points;
    double t0 = now();
    auto bytes = write_parquet(b);
    if (!bytes) {
        std::fprintf(stderr, "%s\n", bytes.error().display().c_str());
        return 1;
    }
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes->data()), std::streamsize(bytes->size()));
    double secs = now() - t0;
    std::printf("{\"seconds\": %.6f, \"bytes\": %zu}\n", secs, bytes->size());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::string(argv[1]) == "read") return read_mode(argv[2], argc > 3 ? std::atoi(argv[3]) : 5);
    if (argc >= 4 && std::string(argv[1]) == "write") return write_mode(argv[2], std::atoll(argv[3]));
    std::fprintf(stderr, "usage: parquet_bench read FILE [REPEATS] | write FILE POINTS\n");
    return 2;
}
