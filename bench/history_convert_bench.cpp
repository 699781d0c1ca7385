// History conversion timings, run by bench/history_convert_bench.mjs beside
// DuckDB on the same W&B-style file. Every mode writes its result to OUT,
// inside the clock, as DuckDB writes its own:
//   history_convert_bench tsv FILE OUT      convert_history_to_tsv (one text),
//                                           then the scalar text written out
//   history_convert_bench tsv-to FILE OUT   stream_history_tsv, its pieces
//                                           written to OUT as they come
//   history_convert_bench points FILE OUT   read_history_points, each scalar
//                                           point written as a TSV line
//   history_convert_bench parquet FILE OUT  write_history_parquet, the scalar
//                                           table written to OUT as it goes
// Prints one JSON object: wall seconds, lines or points, output bytes and
// the process's peak resident memory in KiB.

#include <sys/resource.h>

#include <charconv>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "files/held_folder.hpp"
#include "import_wandb/converter.hpp"
#include "import_wandb/history_tsv.hpp"

using namespace velmora;

namespace {

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// This process's own peak: the kernel's maximum for the process is carried
// over an exec from the process that forked it (here a node process larger
// than the conversion), the memory map's high-water mark is not.
long peak_rss_kib() {
    if (std::FILE* f = std::fopen("/proc/self/status", "r")) {
        char line[256];
        long kib = -1;
        while (std::fgets(line, sizeof line, f) != nullptr)
            if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
        std::fclose(f);
        if (kib >= 0) return kib;
    }
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

// Writes through one buffer of its own.
class Out {
public:
    explicit Out(const char* path) : f_(std::fopen(path, "wb")) {}
    ~Out() { close(); }
    bool open() const { return f_ != nullptr; }
    void write(std::string_view s) {
        bytes_ += s.size();
        if (std::fwrite(s.data(), 1, s.size(), f_) != s.size()) failed_ = true;
    }
    bool close() {
        if (f_ != nullptr) failed_ |= std::fclose(f_) != 0;
        f_ = nullptr;
        return !failed_;
    }
    std::uint64_t bytes() const { return bytes_; }

private:
    std::FILE* f_;
    std::uint64_t bytes_ = 0;
    bool failed_ = false;
};

// One point as the line the TSV form gives it.
void point_line(std::string& line, const std::string& run, const ScalarPoint& p) {
    char buf[64];
    line.assign(run);
    line.push_back('\t');
    line.append(p.metric);
    line.push_back('\t');
    line.append(buf, std::to_chars(buf, buf + sizeof buf, p.step).ptr);
    line.push_back('\t');
    line.append(buf, format_tsv_value(p.value, buf));
    line.push_back('\t');
    const std::int64_t ms = p.wall_time_ms;
    const std::uint64_t a = ms < 0 ? std::uint64_t(0) - std::uint64_t(ms) : std::uint64_t(ms);
    if (ms < 0) line.push_back('-');
    line.append(buf, std::to_chars(buf, buf + sizeof buf, a / 1000).ptr);
    std::snprintf(buf, sizeof buf, ".%03u\n", unsigned(a % 1000));
    line.append(buf);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view mode = argc == 4 ? argv[1] : "";
    if (mode != "tsv" && mode != "tsv-to" && mode != "points" && mode != "parquet") {
        std::fprintf(stderr, "usage: history_convert_bench tsv|tsv-to|points|parquet FILE OUT\n");
        return 2;
    }
    // The part as a scan hands it on: its folder held, the file it found.
    const std::filesystem::path path = std::filesystem::absolute(argv[2]);
    auto folder = HeldFolder::open(path.parent_path());
    auto found = folder ? folder->stat(path.filename(), Open::LastLinkFollowed) : Result<struct stat>(folder.error());
    if (!found) {
        std::fprintf(stderr, "%s: %s\n", argv[2], found.error().display().c_str());
        return 1;
    }
    const std::vector<HistoryPart> files{HistoryPart{argv[2], *folder, path.filename(), file_identity(*found)}};
    const std::string run_id = "wandbimp_AbCdEfGhIjKlMnOpQrStUvWx";
    double t0 = now();
    Out out(argv[3]);
    if (!out.open()) {
        std::perror(argv[3]);
        return 1;
    }
    std::uint64_t lines = 0;
    std::string error;
    if (mode == "tsv-to") {
        HistoryPieceSink write = [&](HistoryTable table, std::string_view piece) {
            if (table == HistoryTable::Scalars) out.write(piece);
        };
        auto r = stream_history_tsv(run_id, files, write);
        if (r) lines = r->scalar_rows;
        else error = r.error().display();
    } else if (mode == "tsv") {
        auto r = convert_history_to_tsv(run_id, files);
        if (r) {
            lines = r->scalar_rows;
            out.write(r->scalar_tsv);
        } else {
            error = r.error().display();
        }
    } else if (mode == "points") {
        auto r = read_history_points(run_id, files);
        if (r) {
            lines = r->scalar_rows;
            std::string line;
            for (const ScalarPoint& p : r->scalars) {
                point_line(line, run_id, p);
                out.write(line);
            }
        } else {
            error = r.error().display();
        }
    } else {
        // The scalar table straight into OUT as it is written; the histogram
        // table into an unnamed temporary file, as the bulk import has it.
        std::optional<TempFile> histograms;
        formats::ByteSink scalars_out = [&](std::string_view bytes) {
            out.write(bytes);
            return ok_status();
        };
        formats::ByteSink histograms_out = [&](std::string_view bytes) -> Status {
            if (!histograms) {
                auto created = TempFile::create();
                if (!created) return std::move(created).take_error();
                histograms.emplace(std::move(*created));
            }
            return histograms->append(bytes);
        };
        auto r = write_history_parquet(run_id, files, scalars_out, histograms_out);
        if (r) lines = r->scalar_rows;
        else error = r.error().display();
    }
    const bool written = out.close();
    const double seconds = now() - t0;
    if (!error.empty() || !written) {
        std::fprintf(stderr, "%s\n", error.empty() ? "write failed" : error.c_str());
        return 1;
    }
    std::printf("{\"seconds\": %.6f, \"lines\": %" PRIu64 ", \"bytes\": %" PRIu64 ", \"peak_rss_kib\": %ld}\n", seconds,
                lines, out.bytes(), peak_rss_kib());
    return 0;
}
