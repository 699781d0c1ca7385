// A wide, sparse history (written by DuckDB: a thousand DOUBLE columns, five
// values in each row) converts under an address-space limit far below what
// a slot for every row and column would take, in both the point-list and
// the TSV form, and every point equals DuckDB's own reading of the file.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "import_wandb/converter.hpp"
#include "import_wandb/folder_fixture.hpp"
#include "import_wandb/history_tsv.hpp"
#include "import_wandb/history_parts.hpp"

namespace velmora {
namespace {
namespace fs = std::filesystem;

constexpr int kWideRows = 20000;
constexpr int kWideColumns = 1000;
// What the conversion may take beyond what the process held before it: a
// quarter of one 8-byte slot per row and column.
constexpr std::size_t kHeadroom = std::size_t(kWideRows) * kWideColumns * 8 / 4;

// The address space the process holds now, in bytes.
std::size_t address_space() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
    return 0;
}

std::vector<std::string> split_tabs(const std::string& line) {
    std::vector<std::string> out;
    std::stringstream ss(line);
    std::string field;
    while (std::getline(ss, field, '\t')) out.push_back(field);
    return out;
}

struct Cell {
    double value;
    double time;
};

class WideHistory : public testing::FolderTest {};

TEST_F(WideHistory, ConvertsUnderAnAddressSpaceLimitAndMatchesDuckDB) {
    const fs::path file = dir_ / "history_0.parquet";
    const fs::path reference = dir_ / "duckdb.tsv";
    const std::string make = "node " + testing::source_dir() + "/tests/oracle/make_wide_history.mjs " +
                             file.string() + " " + std::to_string(kWideRows) + " " + std::to_string(kWideColumns) + " " +
                             reference.string();
    ASSERT_EQ(std::system(make.c_str()), 0) << make;

    // The conversion runs in a child process whose address space is capped.
    const fs::path points_out = dir_ / "points.tsv";
    const fs::path tsv_out = dir_ / "lines.tsv";
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        rlimit limit{};
        limit.rlim_cur = limit.rlim_max = address_space() + kHeadroom;
        if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(3);
        const auto parts = testing::history_parts({file});
        {
            auto points = read_history_points("r1", parts);
            if (!points) {
                std::fprintf(stderr, "points: %s\n", points.error().display().c_str());
                _exit(1);
            }
            std::FILE* f = std::fopen(points_out.c_str(), "w");
            for (const ScalarPoint& p : points->scalars)
                std::fprintf(f, "%s\t%llu\t%a\t%lld\n", p.metric.c_str(), (unsigned long long)p.step, p.value,
                             (long long)p.wall_time_ms);
            std::fclose(f);
        }
        auto tsv = convert_history_to_tsv("r1", parts);
        if (!tsv) {
            std::fprintf(stderr, "tsv: %s\n", tsv.error().display().c_str());
            _exit(2);
        }
        std::FILE* f = std::fopen(tsv_out.c_str(), "w");
        std::fwrite(tsv->scalar_tsv.data(), 1, tsv->scalar_tsv.size(), f);
        std::fclose(f);
        _exit(tsv->scalar_metrics.size() == kWideColumns + 1 ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "the conversion died of signal " << WTERMSIG(status);
    ASSERT_EQ(WEXITSTATUS(status), 0);

    // DuckDB's reading: metric, step, value, time, one line per non-null cell.
    std::map<std::pair<std::string, std::uint64_t>, Cell> expect;
    {
        std::ifstream in(reference);
        std::string line;
        while (std::getline(in, line)) {
            auto f = split_tabs(line);
            ASSERT_EQ(f.size(), 4u) << line;
            expect[{f[0], std::stoull(f[1])}] = Cell{std::strtod(f[2].c_str(), nullptr), std::strtod(f[3].c_str(), nullptr)};
        }
    }
    ASSERT_EQ(expect.size(), std::size_t(kWideRows) * 6);  // loss and five sparse values per row

    // Points: every one exactly DuckDB's value, each (metric, step) once.
    {
        std::map<std::pair<std::string, std::uint64_t>, int> seen;
        std::ifstream in(points_out);
        std::string line;
        while (std::getline(in, line)) {
            auto f = split_tabs(line);
            ASSERT_EQ(f.size(), 4u);
            const std::pair<std::string, std::uint64_t> key{f[0], std::stoull(f[1])};
            auto it = expect.find(key);
            ASSERT_NE(it, expect.end()) << line;
            EXPECT_EQ(std::strtod(f[2].c_str(), nullptr), it->second.value) << line;
            EXPECT_EQ(std::stoll(f[3]), std::llround(it->second.time * 1000)) << line;
            EXPECT_EQ(++seen[key], 1) << line;
        }
        EXPECT_EQ(seen.size(), expect.size());
    }

    // Lines: the same cells, values that read back exactly, times to the
    // millisecond.
    {
        std::map<std::pair<std::string, std::uint64_t>, int> seen;
        std::ifstream in(tsv_out);
        std::string line;
        while (std::getline(in, line)) {
            auto f = split_tabs(line);
            ASSERT_EQ(f.size(), 5u);
            EXPECT_EQ(f[0], "r1");
            const std::pair<std::string, std::uint64_t> key{f[1], std::stoull(f[2])};
            auto it = expect.find(key);
            ASSERT_NE(it, expect.end()) << line;
            const double v = it->second.value;
            EXPECT_EQ(std::strtod(f[3].c_str(), nullptr), v) << line;
            EXPECT_LE(std::fabs(std::strtod(f[4].c_str(), nullptr) - it->second.time), 0.0005 + 1e-6) << line;
            EXPECT_EQ(++seen[key], 1) << line;
        }
        EXPECT_EQ(seen.size(), expect.size());
    }
}

}  // namespace
}  // namespace velmora
