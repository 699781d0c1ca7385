// Parquet decode and encode timings, run by bench/parquet_bench.mjs beside
// DuckDB on the same files.
//   parquet_bench read FILE [REPEATS]                decode every column of
//                                                     FILE and sum each one
//   parquet_bench write FILE POINTS [REPEATS] [LEVEL] encode POINTS scalar
//                                                     points to FILE (ZSTD)
// Prints one JSON object with the best wall time in seconds.

#include <time.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "files/read_file.hpp"
#include "formats/parquet_reader.hpp"
#include "formats/parquet_writer.hpp"

using namespace velmora::formats;

namespace {

// The sum of a numeric column's valid values; the same work as a SQL sum.
// Four running sums: one chain of dependent additions would make the sum,
// not the decoding, what this bench measures. They are separate variables:
// kept in an array, the compiler stored and reloaded them on every step,
// which chained the additions through memory all the same.
double column_sum(const Array& a) {
    double sum = 0;
    if (a.type.id == TypeId::Float64 && a.validity.empty()) {
        const uint8_t* p = a.values.data();
        double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
        int64_t i = 0;
        for (; i + 4 <= a.length; i += 4) {
            double v0, v1, v2, v3;
            std::memcpy(&v0, p + size_t(i) * 8, 8);
            std::memcpy(&v1, p + size_t(i) * 8 + 8, 8);
            std::memcpy(&v2, p + size_t(i) * 8 + 16, 8);
            std::memcpy(&v3, p + size_t(i) * 8 + 24, 8);
            s0 += v0;
            s1 += v1;
            s2 += v2;
            s3 += v3;
        }
        for (; i < a.length; ++i) {
            double v;
            std::memcpy(&v, p + size_t(i) * 8, 8);
            s0 += v;
        }
        return (s0 + s1) + (s2 + s3);
    }
    for (int64_t i = 0; i < a.length; ++i)
        if (auto v = a.numeric_as_f64(i)) sum += *v;
    return sum;
}

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// CPU time of the whole process (user and system): steadier than wall time
// on a busy machine.
double cpu_now() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

int read_mode(const char* path, int repeats) {
    double best = 1e100, best_cpu = 1e100;
    double sum = 0;
    int64_t rows = 0;
    // One batch and one pool of page buffers for every read, as a long
    // conversion keeps them: decoding reuses memory instead of asking the
    // allocator for it per batch and per file.
    RecordBatch batch;
    ReadOptions options;
    options.buffers = std::make_shared<DecodeBuffers>();
    for (int rep = 0; rep < repeats; ++rep) {
        double t0 = now(), c0 = cpu_now();
        auto opened = velmora::open_regular_file(path);
        auto src = opened ? file_source(*opened) : velmora::Result<std::shared_ptr<ByteSource>>(opened.error());
        if (!src) {
            std::fprintf(stderr, "%s\n", src.error().display().c_str());
            return 1;
        }
        auto file = ParquetFile::open(*src);
        if (!file) {
            std::fprintf(stderr, "%s\n", file.error().display().c_str());
            return 1;
        }
        auto reader = (*file)->reader(options);
        sum = 0;
        rows = 0;
        while (true) {
            auto more = (*reader)->next(batch);
            if (!more) {
                std::fprintf(stderr, "%s\n", more.error().display().c_str());
                return 1;
            }
            if (!*more) break;
            rows += batch.num_rows;
            for (const Array& a : batch.columns) sum += column_sum(a);
        }
        best = std::min(best, now() - t0);
        best_cpu = std::min(best_cpu, cpu_now() - c0);
    }
    std::printf("{\"seconds\": %.6f, \"cpu_seconds\": %.6f, \"rows\": %lld, \"sum\": %.17g}\n", best, best_cpu,
                (long long)rows, sum);
    return 0;
}

int write_mode(const char* path, int64_t points, int repeats, int level) {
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
    WriterOptions options;
    options.compression_level = level;
    double best = 1e100, best_cpu = 1e100;
    size_t size = 0;
    for (int rep = 0; rep < repeats; ++rep) {
        // Encoding and writing the file are timed, as a COPY to a file is.
        double t0 = now(), c0 = cpu_now();
        auto bytes = write_parquet(b, options);
        if (!bytes) {
            std::fprintf(stderr, "%s\n", bytes.error().display().c_str());
            return 1;
        }
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes->data()), std::streamsize(bytes->size()));
        best = std::min(best, now() - t0);
        best_cpu = std::min(best_cpu, cpu_now() - c0);
        size = bytes->size();
    }
    std::printf("{\"seconds\": %.6f, \"cpu_seconds\": %.6f, \"bytes\": %zu}\n", best, best_cpu, size);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::string(argv[1]) == "read") return read_mode(argv[2], argc > 3 ? std::atoi(argv[3]) : 5);
    if (argc >= 4 && std::string(argv[1]) == "write")
        return write_mode(argv[2], std::atoll(argv[3]), argc > 4 ? std::atoi(argv[4]) : 1,
                          argc > 5 ? std::atoi(argv[5]) : 1);
    std::fprintf(stderr, "usage: parquet_bench read FILE [REPEATS] | write FILE POINTS [REPEATS] [LEVEL]\n");
    return 2;
}
