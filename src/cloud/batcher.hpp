#pragma once
// The reporter's metric buffers and how they are cut into batches.
//
// Limits decide both when a flush is due and how much one batch may carry: a
// backlog (after an outage or a long offline stretch) goes out as a sequence
// of batches, oldest first, each within the limits, so that no request body
// outgrows the request time-out. Only a single message larger than a limit
// travels alone in a batch of its own.
//
// The buffers keep running totals of what the limits count; cutting a batch
// is a plain function over them, with no loop state: `sync` cuts its replay
// with the same rule.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora {

struct ReporterSettings;

// A list of metric names shared by every message logged under it: a busy
// run would otherwise copy the whole list for each message. Never changed
// once made; a new list is a new value.
class SharedNames {
public:
    SharedNames() = default;
    SharedNames(std::vector<std::string> names)  // NOLINT: a list is a shared list
        : names_(std::make_shared<const std::vector<std::string>>(std::move(names))) {}
    SharedNames(std::initializer_list<std::string> names) : SharedNames(std::vector<std::string>(names)) {}

    const std::vector<std::string>& get() const;
    operator const std::vector<std::string>&() const { return get(); }  // NOLINT
    std::size_t size() const { return get().size(); }
    bool empty() const { return get().empty(); }
    const std::string& operator[](std::size_t i) const { return get()[i]; }
    // The same list object (not only equal names).
    bool same_list(const SharedNames& other) const { return names_ == other.names_; }

    friend bool operator==(const SharedNames& a, const std::vector<std::string>& b) { return a.get() == b; }
    friend bool operator==(const SharedNames& a, const SharedNames& b) {
        return a.names_ == b.names_ || a.get() == b.get();
    }

private:
    std::shared_ptr<const std::vector<std::string>> names_;
};

// One `m` message that produced at least one row. Keeps the metric names it
// was logged under so that a later metric_names message cannot re-pair it.
struct ScalarChunk {
    SharedNames names;
    std::vector<double> values;
    std::uint64_t step = 0;
    double time = 0.0;
    std::uint64_t rows = 0;   // rows it produced when it arrived
    std::uint64_t bytes = 0;  // bytes of those point lines, newlines included
    std::uint64_t step_watermark = 0;  // the message's ns, else its step
};

// One buffered histogram message.
struct HistogramRecord {
    std::string name;
    std::vector<double> bin_edges;
    std::vector<std::uint64_t> counts;
    std::uint64_t step = 0;
    double time = 0.0;
    std::uint64_t bytes = 0;  // its point line, newline included
    std::uint64_t step_watermark = 0;
};

// Oldest first; flushed entries leave from the front.
using ScalarChunks = std::deque<ScalarChunk>;
using HistogramRecords = std::deque<HistogramRecord>;

// The four limits of ReporterSettings. Every comparison is "reached when
// greater or equal", so a limit of 0 is always reached.
struct BatchLimits {
    std::uint64_t max_batch_rows = 10000;
    std::uint64_t max_batch_bytes = 1048576;
    std::uint64_t max_histogram_points = 32;
    std::uint64_t max_histogram_bytes = 524288;
};
BatchLimits batch_limits_of(const ReporterSettings& settings);

// What one batch carries, or the buffers hold, counted from the figures
// recorded at arrival (the five counts of an /ingest/batch body, in that
// order).
struct BatchTally {
    std::uint64_t chunks = 0;
    std::uint64_t scalar_rows = 0;
    std::uint64_t scalar_bytes = 0;
    std::uint64_t histograms = 0;
    std::uint64_t histogram_bytes = 0;

    bool empty() const { return chunks == 0 && histograms == 0; }
    friend bool operator==(const BatchTally&, const BatchTally&) = default;
};

// The next batch: the longest run of chunks from the front that stays within
// the row and byte limits, and likewise for histograms. A single entry that
// alone exceeds a limit still makes a batch of one, so the buffer always
// drains.
BatchTally cut_batch(const ScalarChunks& chunks, const HistogramRecords& histograms,
                     const BatchLimits& limits);

// Whether one more histogram of `bytes` stays within the histogram limits
// beside the `tally` of a batch: cut_batch's rule, for a caller that cuts
// lines as they stream by (a batch that is empty takes the histogram
// anyway, alone).
bool histogram_fits(const BatchTally& tally, std::uint64_t bytes, const BatchLimits& limits);

// Buffered entries, oldest first, with the totals the limits are checked
// against. Whether a batch is due is asked after every read of the SDK's
// socket, and a batch holds up to ten thousand chunks: a walk over them each
// time would make a batch cost the square of its frames. Every change goes
// through here, so the totals always count exactly what is held.
class MetricBuffers {
public:
    MetricBuffers() = default;
    MetricBuffers(const MetricBuffers&) = default;
    MetricBuffers& operator=(const MetricBuffers&) = default;
    // What was moved from is left empty, totals included.
    MetricBuffers(MetricBuffers&& other) { *this = std::move(other); }
    MetricBuffers& operator=(MetricBuffers&& other);

    const ScalarChunks& chunks() const { return chunks_; }
    const HistogramRecords& histograms() const { return histograms_; }
    // The five counts of everything held.
    const BatchTally& held() const { return held_; }
    // Point-line bytes of both kinds.
    std::uint64_t bytes() const { return held_.scalar_bytes + held_.histogram_bytes; }
    bool empty() const { return held_.empty(); }

    void push_back(ScalarChunk chunk);
    void push_back(HistogramRecord record);
    // Puts every entry of `earlier` in front of these, in its order.
    void prepend(MetricBuffers earlier);
    // Removes the first entries, which a confirmed batch carried; a shorter
    // list is emptied.
    void trim_front(std::uint64_t chunk_count, std::uint64_t histogram_count);

    // Whether what is held reaches a limit of its kind, or any of the four.
    bool scalar_limits_reached(const BatchLimits& limits) const;
    bool histogram_limits_reached(const BatchLimits& limits) const;
    bool limits_reached(const BatchLimits& limits) const {
        return scalar_limits_reached(limits) || histogram_limits_reached(limits);
    }

private:
    ScalarChunks chunks_;
    HistogramRecords histograms_;
    BatchTally held_;
};

// Scalar point lines of the first `count` chunks (all when count exceeds the
// buffer). An unclean run key gives the empty text.
std::string build_scalar_rows_tsv(std::string_view run_key, const ScalarChunks& chunks,
                                  std::size_t count);
// Histogram point lines of the first `count` records.
std::string build_histogram_rows_tsv(std::string_view run_key, const HistogramRecords& records,
                                     std::size_t count);

}  // namespace velmora
