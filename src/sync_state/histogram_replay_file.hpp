#pragma once
// The histogram rows of a replay on disk, written and read a piece at a
// time: a log with millions of histograms is replayed without holding its
// rows, in the same file format (`PendingHistogramReplay`) as a file written
// whole. The rows are one JSON string of the file; only a line of it is
// held at a time.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/batcher.hpp"
#include "files/atomic_file.hpp"
#include "files/held_folder.hpp"
#include "json/json_write.hpp"
#include "basics/result.hpp"
#include "sync_state/state_files.hpp"

namespace velmora {

// Writes a replay file: the rows go to the temporary sibling as they come,
// and finish() renames it over the target. What write_pending_histogram_replay
// writes for the same rows, byte for byte.
class HistogramReplayWriter {
public:
    // The file `name` of the run folder held open (state_files.hpp).
    static Result<HistogramReplayWriter> open(const HeldFolder& folder, const std::filesystem::path& name,
                                              const std::string& run_id);
    // Point lines, each ended by a line feed.
    Status append_lines(std::string_view tsv);
    // `limits`: those the rows are cut into batches with (none for a file
    // rewritten from one of an earlier release, which had none).
    Status finish(const Json& snapshot, std::uint32_t generation, const std::optional<BatchLimits>& limits,
                  bool wal_truncated = false);

private:
    explicit HistogramReplayWriter(AtomicFileWriter out) : out_(std::move(out)) {}
    AtomicFileWriter out_;
    std::string escaped_;
};

// A replay file read line by line. Opening reads the whole file once to
// check it as read_pending_histogram_replay does (the same error texts);
// the lines are then read a piece at a time. A file of the layout the
// writer produces is never held; a small file, or one of another layout,
// is read whole.
struct CheckedReplayLines;

class HistogramReplayLines {
public:
    // Files up to this size are read whole.
    static constexpr std::uint64_t kReadWholeUpTo = 4u << 20;

    // The file `name` of the run folder held open; none when it is missing.
    static Result<std::optional<HistogramReplayLines>> open(const HeldFolder& folder, const std::filesystem::path& name,
                                                            std::uint64_t read_whole_up_to = kReadWholeUpTo);

    // open(), with a file whose bytes are not a replay told apart from one
    // that could not be read at all (CheckedReplayLines).
    static Result<CheckedReplayLines> open_checked(const HeldFolder& folder, const std::filesystem::path& name,
                                                   std::uint64_t read_whole_up_to = kReadWholeUpTo);
    HistogramReplayLines(HistogramReplayLines&&) noexcept;
    HistogramReplayLines& operator=(HistogramReplayLines&&) noexcept;
    ~HistogramReplayLines();

    const std::string& run_id() const { return fields_.run_id; }
    const Json& snapshot() const { return fields_.snapshot; }
    std::uint32_t generation() const { return fields_.generation; }
    const std::optional<BatchLimits>& batch_limits() const { return fields_.batch_limits; }
    // The file's limits were not four unsigned numbers (batch_limits() then
    // holds the default histogram limits, PendingHistogramReplay).
    bool batch_limits_unreadable() const { return fields_.batch_limits_unreadable; }
    const std::filesystem::path& path() const { return path_; }
    bool wal_truncated() const { return fields_.wal_truncated; }
    // Lines of the rows (pieces ended by a line feed, and a last piece
    // without one).
    std::size_t line_count() const { return line_count_; }

    // The next line with its line feed, valid until the next call; none
    // after the last. The lines can be read once.
    Result<std::optional<std::string_view>> next_line();

private:
    HistogramReplayLines() = default;
    // The file's bytes at `offset` (at least `bytes`, fewer only at its end).
    Status raw_fill(std::size_t bytes);
    // Decodes the next line of the string; checks each as it goes.
    Result<std::optional<std::string_view>> decode_line();

    std::filesystem::path path_;
    // The file's members but its rows, which are read as lines.
    PendingHistogramReplay fields_;
    std::size_t line_count_ = 0;

    // Read whole: the rows, and where the next line starts.
    std::optional<std::string> whole_;
    std::size_t whole_pos_ = 0;

    // Read in pieces: the string's contents start at `start_`.
    int fd_ = -1;
    std::uint64_t size_ = 0;
    std::uint64_t start_ = 0;
    std::uint64_t raw_base_ = 0;  // file offset of raw_[raw_pos_]
    std::string raw_;
    std::size_t raw_pos_ = 0;
    std::string line_;
    bool ended_ = false;
    std::uint64_t string_end_ = 0;  // offset of the closing quote, once met
    bool read_failed_ = false;      // the last error was the system's, not the bytes'
};

// What HistogramReplayLines::open_checked finds: the lines, none when the
// file is missing, or the `damage` of a file whose bytes are not a replay
// (no lines then), told apart from a file that could not be read at all
// (the open's error): a taker may set the first aside, never the second.
struct CheckedReplayLines {
    std::optional<HistogramReplayLines> lines;
    std::optional<Error> damage;
};

// The replay file `name` of run `run_id`, opened as open_checked opens it,
// where a replay of another run is damage too: its rows and snapshot were
// never this run's to send.
Result<CheckedReplayLines> open_replay_of_run(const HeldFolder& folder, const std::filesystem::path& name,
                                              const std::string& run_id);

}  // namespace velmora
