#pragma once
// The log's rows for a replay, read from the write-ahead log a piece at a
// time: a log of ten million rows is replayed in the memory of a few
// batches. The log is read once per pass (counting, looking for the rows of
// batches in flight, sending); each pass pairs values with names exactly as
// recovery did.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cloud/batcher.hpp"
#include "basics/result.hpp"
#include "sync_state/inflight_batch.hpp"
#include "sync_state/log_record_window.hpp"
#include "sync_state/recovery.hpp"

namespace velmora {

// Value records of the log that a batch in flight already carried, by their
// index among the records of their kind; ascending, never overlapping.
struct ReplaySkips {
    std::vector<BatchRecordSpan> scalars;
    std::vector<BatchRecordSpan> histograms;

    std::size_t scalar_count() const;
    std::size_t histogram_count() const;
};

// The rows to send, as the reporter's buffers would hold them for `run_key`,
// without the records `skips` names. fill() reads just far enough that the
// next cut_batch of the buffers is the cut the whole log would get.
class ReplayFeed {
public:
    enum class Kinds { Both, Scalars, Histograms };

    // The log is `wal_name` in the run folder held open.
    static Result<ReplayFeed> open(const HeldFolder& run_dir, const std::filesystem::path& wal_name,
                                   const std::string& run_id,
                                   std::string run_key, ReplaySkips skips, const BatchLimits& limits,
                                   Kinds kinds = Kinds::Both);

    Status fill();
    bool empty() const { return buffers_.empty(); }
    const ScalarChunks& chunks() const { return buffers_.chunks(); }
    const HistogramRecords& histograms() const { return buffers_.histograms(); }
    // Drops the entries a batch carried from the front.
    void trim(std::uint64_t chunk_count, std::uint64_t histogram_count);
    // How many records of each kind the skips leave (those that make no
    // row included) the batches trimmed so far carried, from the first:
    // up to and with the last record of theirs.
    std::uint64_t scalar_records_sent() const { return scalars_.sent; }
    std::uint64_t histogram_records_sent() const { return histogram_source_.sent; }

private:
    struct Source {
        std::optional<WalValueReader> reader;
        std::size_t next_index = 0;  // index of the next record of its kind
        std::size_t next_skip = 0;   // first span of skips not yet behind
        bool ended = false;
        std::uint64_t pulled = 0;    // records the skips left, pulled so far
        // For each buffered entry of the kind, `pulled` just after its record.
        std::deque<std::uint64_t> ends;
        std::uint64_t sent = 0;
        void trim(std::uint64_t count);
    };
    ReplayFeed() = default;
    // The next record of the source's kind that the skips leave, or false.
    template <class Record>
    Result<bool> pull(Source& source, const std::vector<BatchRecordSpan>& skips, Record& out);

    std::string run_key_;
    ReplaySkips skips_;
    BatchLimits limits_;
    Source scalars_;
    Source histogram_source_;
    MetricBuffers buffers_;
};

// What a replay of the log will send: rows, histogram lines, and batches
// with each kind cut on its own (the replay sends all scalar rows before
// any histogram).
struct ReplayTotals {
    std::uint64_t scalar_rows = 0;
    std::uint64_t histogram_lines = 0;
    std::uint64_t batches = 0;
};
Result<ReplayTotals> count_replay(const HeldFolder& run_dir, const std::filesystem::path& wal_name,
                                  const std::string& run_id,
                                  const std::string& run_key, const ReplaySkips& skips, const BatchLimits& limits);

}  // namespace velmora
