/*
 * Holds buffered metric messages oldest first, decides how many fit the next batch, and formats
 * them as point lines. MetricBuffers adds each entry's recorded row and byte figures to running
 * totals on the way in and subtracts them on the way out, so limit checks need no walk over the
 * entries. cut_batch only counts and removes nothing: its tally gives numbers of leading entries,
 * the same measure that the build functions and trim_front take.
 */
#include "cloud/batcher.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

#include "cloud/point_lines.hpp"
#include "config/reporter_settings.hpp"

namespace velmora {

// A default-made list has no vector behind it; it reads as one shared empty list, so the reference
// is valid either way.
const std::vector<std::string>& SharedNames::get() const {
    static const std::vector<std::string> none;
    return names_ ? *names_ : none;
}

BatchLimits batch_limits_of(const ReporterSettings& settings) {
    return BatchLimits{settings.max_batch_rows, settings.max_batch_bytes,
                       settings.max_histogram_points, settings.max_histogram_bytes};
}

bool histogram_fits(const BatchTally& tally, std::uint64_t bytes, const BatchLimits& limits) {
    // Equality still fits: with a limit of 32, a tally of 31 takes one more and a tally of 32 does
    // not.
    return tally.histograms + 1 <= limits.max_histogram_points &&
           tally.histogram_bytes + bytes <= limits.max_histogram_bytes;
}

BatchTally cut_batch(const ScalarChunks& chunks, const HistogramRecords& histograms,
                     const BatchLimits& limits) {
    BatchTally t;
    for (const auto& c : chunks) {
        const bool fits = t.scalar_rows + c.rows <= limits.max_batch_rows &&
                          t.scalar_bytes + c.bytes <= limits.max_batch_bytes;
        // Stopping at the first misfit, not skipping it, keeps the batch a run from the front.
        // With a limit of 10000 rows and bytes to spare, chunks of 6000, 4000 and 1 rows give a
        // batch of two; a first chunk of 12000 is taken alone.
        if (!fits && t.chunks > 0) break;
        t.chunks += 1;
        t.scalar_rows += c.rows;
        t.scalar_bytes += c.bytes;
        if (!fits) break;  // an oversized first chunk goes alone
    }
    for (const auto& h : histograms) {
        const bool fits = histogram_fits(t, h.bytes, limits);
        if (!fits && t.histograms > 0) break;
        t.histograms += 1;
        t.histogram_bytes += h.bytes;
        if (!fits) break;
    }
    return t;
}

MetricBuffers& MetricBuffers::operator=(MetricBuffers&& other) {
    // exchange puts an empty value in the source; a plain move of held_ would copy its numbers and
    // leave totals for entries that are gone.
    chunks_ = std::exchange(other.chunks_, {});
    histograms_ = std::exchange(other.histograms_, {});
    held_ = std::exchange(other.held_, {});
    return *this;
}

void MetricBuffers::push_back(ScalarChunk chunk) {
    held_.chunks += 1;
    held_.scalar_rows += chunk.rows;
    held_.scalar_bytes += chunk.bytes;
    chunks_.push_back(std::move(chunk));
}

void MetricBuffers::push_back(HistogramRecord record) {
    held_.histograms += 1;
    held_.histogram_bytes += record.bytes;
    histograms_.push_back(std::move(record));
}

void MetricBuffers::prepend(MetricBuffers earlier) {
    chunks_.insert(chunks_.begin(), std::make_move_iterator(earlier.chunks_.begin()),
                   std::make_move_iterator(earlier.chunks_.end()));
    histograms_.insert(histograms_.begin(), std::make_move_iterator(earlier.histograms_.begin()),
                       std::make_move_iterator(earlier.histograms_.end()));
    held_.chunks += earlier.held_.chunks;
    held_.scalar_rows += earlier.held_.scalar_rows;
    held_.scalar_bytes += earlier.held_.scalar_bytes;
    held_.histograms += earlier.held_.histograms;
    held_.histogram_bytes += earlier.held_.histogram_bytes;
}

void MetricBuffers::trim_front(std::uint64_t chunk_count, std::uint64_t histogram_count) {
    for (; chunk_count > 0 && !chunks_.empty(); --chunk_count) {
        held_.chunks -= 1;
        // Subtracts the same recorded figures that push_back added, so they must not change while
        // an entry is buffered, and they must be read before the pop.
        held_.scalar_rows -= chunks_.front().rows;
        held_.scalar_bytes -= chunks_.front().bytes;
        chunks_.pop_front();
    }
    for (; histogram_count > 0 && !histograms_.empty(); --histogram_count) {
        held_.histograms -= 1;
        held_.histogram_bytes -= histograms_.front().bytes;
        histograms_.pop_front();
    }
}

bool MetricBuffers::scalar_limits_reached(const BatchLimits& limits) const {
    // Reached at equality, where cut_batch still accepts: 10000 rows under a limit of 10000 are
    // due and, bytes permitting, fit one batch.
    return held_.scalar_rows >= limits.max_batch_rows || held_.scalar_bytes >= limits.max_batch_bytes;
}

bool MetricBuffers::histogram_limits_reached(const BatchLimits& limits) const {
    return held_.histograms >= limits.max_histogram_points || held_.histogram_bytes >= limits.max_histogram_bytes;
}

std::string build_scalar_rows_tsv(std::string_view run_key, const ScalarChunks& chunks,
                                  std::size_t count) {
    std::string out;
    if (!is_clean_name(run_key)) return out;
    count = std::min(count, chunks.size());
    std::size_t estimate = 0;
    for (std::size_t i = 0; i < count; ++i) estimate += chunks[i].bytes;
    out.reserve(estimate + 80);
    for (std::size_t i = 0; i < count; ++i) {
        const auto& c = chunks[i];
        append_scalar_rows(out, run_key, c.names, c.values, c.step, c.time);
    }
    return out;
}

std::string build_histogram_rows_tsv(std::string_view run_key, const HistogramRecords& records,
                                     std::size_t count) {
    std::string out;
    if (!is_clean_name(run_key)) return out;
    count = std::min(count, records.size());
    out.reserve(count * 200);
    for (std::size_t i = 0; i < count; ++i) {
        const auto& h = records[i];
        // A record with an unclean name is left out, so there may be fewer lines than `count`.
        if (!is_clean_name(h.name)) continue;
        append_histogram_point_line(out, run_key, h.name, h.step, h.bin_edges, h.counts, h.time);
    }
    return out;
}

}  // namespace velmora
