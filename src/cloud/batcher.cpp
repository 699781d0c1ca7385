#include "cloud/batcher.hpp"

#include <algorithm>

#include "cloud/point_lines.hpp"
#include "config/reporter_settings.hpp"

namespace velmora {

const std::vector<std::string>& SharedNames::get() const {
    static const std::vector<std::string> none;
    return names_ ? *names_ : none;
}

BatchLimits batch_limits_of(const ReporterSettings& settings) {
    return BatchLimits{settings.max_batch_rows, settings.max_batch_bytes,
                       settings.max_histogram_points, settings.max_histogram_bytes};
}

bool batch_limits_reached(const ScalarChunks& chunks, const HistogramRecords& histograms,
                          const BatchLimits& limits) {
    std::uint64_t rows = 0, bytes = 0;
    if (rows >= limits.max_batch_rows || bytes >= limits.max_batch_bytes) return true;
    for (const auto& c : chunks) {
        rows += c.rows;
        bytes += c.bytes;
        if (rows >= limits.max_batch_rows || bytes >= limits.max_batch_bytes) return true;
    }
    std::uint64_t points = 0, hist_bytes = 0;
    if (points >= limits.max_histogram_points || hist_bytes >= limits.max_histogram_bytes)
        return true;
    for (const auto& h : histograms) {
        points += 1;
        hist_bytes += h.bytes;
        if (points >= limits.max_histogram_points || hist_bytes >= limits.max_histogram_bytes)
            return true;
    }
    return false;
}

bool histogram_fits(const BatchTally& tally, std::uint64_t bytes, const BatchLimits& limits) {
    return tally.histograms + 1 <= limits.max_histogram_points &&
           tally.histogram_bytes + bytes <= limits.max_histogram_bytes;
}

BatchTally cut_batch(const ScalarChunks& chunks, const HistogramRecords& histograms,
                     const BatchLimits& limits) {
    BatchTally t;
    for (const auto& c : chunks) {
        const bool fits = t.scalar_rows + c.rows <= limits.max_batch_rows &&
                          t.scalar_bytes + c.bytes <= limits.max_batch_bytes;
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

bool buffered_bytes_at_most(const ScalarChunks& chunks, const HistogramRecords& histograms,
                            std::uint64_t limit) {
    std::uint64_t total = 0;
    for (const auto& c : chunks)
        if ((total += c.bytes) > limit) return false;
    for (const auto& h : histograms)
        if ((total += h.bytes) > limit) return false;
    return true;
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
        if (!is_clean_name(h.name)) continue;
        append_histogram_point_line(out, run_key, h.name, h.step, h.bin_edges, h.counts, h.time);
    }
    return out;
}

void trim_flushed_buffers(ScalarChunks& chunks, HistogramRecords& histograms,
                          std::uint64_t chunk_count, std::uint64_t histogram_count) {
    const auto nc = static_cast<std::size_t>(std::min<std::uint64_t>(chunk_count, chunks.size()));
    chunks.erase(chunks.begin(), chunks.begin() + static_cast<std::ptrdiff_t>(nc));
    const auto nh =
        static_cast<std::size_t>(std::min<std::uint64_t>(histogram_count, histograms.size()));
    histograms.erase(histograms.begin(), histograms.begin() + static_cast<std::ptrdiff_t>(nh));
}

}  // namespace velmora
