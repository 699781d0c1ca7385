// Feeds arbitrary bytes to sync's reader of a histogram replay file read a
// line at a time. Read in pieces or whole, it must accept exactly what the
// whole-file reader accepts and give the same run id, rows, snapshot and
// generation; what it accepts, written back in parts, reads back the same.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_temp_file.hpp"
#include "sync_state/histogram_replay_file.hpp"
#include "sync_state/state_files.hpp"

using namespace velmora;

namespace {

struct Read {
    bool ok = false;
    std::string run_id, rows;
    Json snapshot;
    std::uint32_t generation = 0;
};

Read read_lines(const std::filesystem::path& name, std::uint64_t whole_up_to) {
    Read out;
    auto opened = HistogramReplayLines::open(fuzzing::scratch_folder(), name, whole_up_to);
    if (!opened) return out;
    if (!*opened) std::abort();  // the file is there
    auto& r = **opened;
    std::size_t lines = 0;
    while (true) {
        auto line = r.next_line();
        if (!line) std::abort();  // checked when opened
        if (!*line) break;
        out.rows += **line;
        ++lines;
    }
    if (lines != r.line_count()) std::abort();
    out.ok = true;
    out.run_id = r.run_id();
    out.snapshot = r.snapshot();
    out.generation = r.generation();
    return out;
}

bool same(const Read& a, const PendingHistogramReplay& b) {
    return a.run_id == b.run_id && a.rows == b.histograms_tsv && a.snapshot == b.snapshot &&
           a.generation == b.generation;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::filesystem::path path = "histogram-replay";
    const HeldFolder& folder = fuzzing::scratch_folder();
    fuzzing::write_scratch(folder / path, data, size);

    auto whole = read_pending_histogram_replay(folder, path);
    const Read pieces = read_lines(path, 0);
    const Read small = read_lines(path, HistogramReplayLines::kReadWholeUpTo);
    if (pieces.ok != whole.ok() || small.ok != whole.ok()) std::abort();
    if (!whole.ok()) return 0;
    if (!*whole || !same(pieces, **whole) || !same(small, **whole)) std::abort();

    auto writer = HistogramReplayWriter::open(folder, path, (*whole)->run_id);
    if (!writer) std::abort();
    // Written a line at a time, as the replay writes it.
    const std::string& rows = (*whole)->histograms_tsv;
    const auto newline = rows.find('\n', rows.size() / 2);
    const std::size_t split = newline == std::string::npos ? rows.size() : newline + 1;
    if (!writer->append_lines(rows.substr(0, split)).ok() || !writer->append_lines(rows.substr(split)).ok() ||
        !writer->finish((*whole)->snapshot, (*whole)->generation).ok())
        std::abort();
    if (!same(read_lines(path, 0), **whole)) std::abort();
    return 0;
}
