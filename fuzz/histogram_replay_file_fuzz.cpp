// Feeds arbitrary bytes to sync's reader of a histogram replay file read a
// line at a time. Read in pieces or whole, it must accept exactly what the
// whole-file reader accepts and give the same run id, rows, snapshot,
// generation, batch limits and mark of an emptied log; what it accepts,
// written back in parts, reads back the same.
//
// A file up to a threshold is read whole, a larger one in pieces: each
// input is read with a threshold of 0 and with one at the file's size or a
// byte below it.
//
// The reader takes the file a mebibyte at a time: an input whose first byte
// is odd is read with filler rows in front of its own (after the rows' key,
// when it has one), so that its bytes straddle that boundary, at an offset
// the second byte picks.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_temp_file.hpp"
#include "sync_state/histogram_replay_file.hpp"
#include "sync_state/state_files.hpp"

using namespace velmora;

namespace {

constexpr std::size_t kPieceBoundary = 1 << 20;

struct Read {
    bool ok = false;
    std::string run_id, rows;
    Json snapshot;
    std::uint32_t generation = 0;
    std::optional<BatchLimits> batch_limits;
    bool wal_truncated = false;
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
    out.batch_limits = r.batch_limits();
    out.wal_truncated = r.wal_truncated();
    return out;
}

std::optional<std::vector<std::uint64_t>> fields_of(const std::optional<BatchLimits>& l) {
    if (!l) return std::nullopt;
    return std::vector<std::uint64_t>{l->max_batch_rows, l->max_batch_bytes, l->max_histogram_points,
                                      l->max_histogram_bytes};
}

bool same(const Read& a, const PendingHistogramReplay& b) {
    return a.run_id == b.run_id && a.rows == b.histograms_tsv && a.snapshot == b.snapshot &&
           a.generation == b.generation && fields_of(a.batch_limits) == fields_of(b.batch_limits) &&
           a.wal_truncated == b.wal_truncated;
}

// The file: the input, or (first byte odd) the rest of it with escaped
// filler rows after its rows' key, so that its next bytes start up to 255
// bytes before the reader's piece boundary.
std::string file_of(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    if (size < 2 || (data[0] & 1) == 0) return std::string(input);
    const std::size_t before_boundary = data[1];
    input.remove_prefix(2);
    constexpr std::string_view kRowsKey = ",\"histograms_tsv\":\"";
    const auto key = input.find(kRowsKey);
    const std::size_t at = key == std::string_view::npos ? 0 : key + kRowsKey.size();
    std::string file(input.substr(0, at));
    if (file.size() + before_boundary < kPieceBoundary) {
        static constexpr std::string_view kFiller = "sk\\th\\t1\\t[0.0]\\t[]\\t1.0\\n";
        const std::size_t want = kPieceBoundary - before_boundary - file.size();
        while (file.size() + kFiller.size() <= at + want) file += kFiller;
        file.append(at + want - file.size(), 'x');
    }
    file += input.substr(at);
    return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::filesystem::path path = "histogram-replay";
    const HeldFolder& folder = fuzzing::scratch_folder();
    const std::string file = file_of(data, size);
    fuzzing::write_scratch(folder / path, reinterpret_cast<const uint8_t*>(file.data()), file.size());

    auto whole = read_pending_histogram_replay(folder, path);
    const Read pieces = read_lines(path, 0);
    // The size past which the reader takes the file in pieces, set at the
    // file's own: at its size or one byte below, as the input's last byte
    // picks, so that the choice between the two roads is the one weighed
    // (every input lies far below the reader's own threshold).
    const std::uint64_t threshold = file.size() - (size > 0 && (data[size - 1] & 1) != 0 && !file.empty() ? 1 : 0);
    const Read at_threshold = read_lines(path, threshold);
    if (pieces.ok != whole.ok() || at_threshold.ok != whole.ok()) std::abort();
    if (!whole.ok()) return 0;
    if (!*whole || !same(pieces, **whole) || !same(at_threshold, **whole)) std::abort();

    auto writer = HistogramReplayWriter::open(folder, path, (*whole)->run_id);
    if (!writer) std::abort();
    // Written a line at a time, as the replay writes it.
    const std::string& rows = (*whole)->histograms_tsv;
    const auto newline = rows.find('\n', rows.size() / 2);
    const std::size_t split = newline == std::string::npos ? rows.size() : newline + 1;
    if (!writer->append_lines(rows.substr(0, split)).ok() || !writer->append_lines(rows.substr(split)).ok() ||
        !writer->finish((*whole)->snapshot, (*whole)->generation, (*whole)->batch_limits, (*whole)->wal_truncated)
             .ok())
        std::abort();
    if (!same(read_lines(path, 0), **whole)) std::abort();
    return 0;
}
