/*
 * Streams a log's value records into buffers, drops the records earlier batches carried, and keeps
 * count of how far into the log each batch reaches. A caller loops: fill() pulls records until a
 * batch can be cut, the caller cuts one from the buffers, and trim() drops what it took. The two
 * kinds have separate readers, positions and limits and share nothing but the buffers object.
 * count_replay runs this same loop without sending, to total rows and batches beforehand.
 */
#include "sync_state/replay_feed.hpp"

#include <utility>

#include "cloud/point_lines.hpp"

namespace velmora {

namespace fs = std::filesystem;

namespace {

std::size_t replay_span_total(const std::vector<BatchRecordSpan>& spans) {
    std::size_t n = 0;
    for (const auto& s : spans) n += s.count;
    return n;
}

// Whether index `i` is inside a span, moving `next` past the spans behind it
// (indices only grow).
bool index_skipped(const std::vector<BatchRecordSpan>& spans, std::size_t& next, std::size_t i) {
    while (next < spans.size() && i >= spans[next].start + spans[next].count) ++next;
    // With spans starting at 2 (three records) and 7 (one), indexes 2 to 4 are skipped; index 5
    // moves `next` to the second span and is kept, since 5 is below 7.
    return next < spans.size() && i >= spans[next].start;
}

}  // namespace

std::size_t ReplaySkips::scalar_count() const { return replay_span_total(scalars); }
std::size_t ReplaySkips::histogram_count() const { return replay_span_total(histograms); }

Result<ReplayFeed> ReplayFeed::open(const HeldFolder& run_dir, const fs::path& wal_name, const std::string& run_id,
                                    std::string run_key,
                                    ReplaySkips skips, const BatchLimits& limits, Kinds kinds) {
    ReplayFeed feed;
    feed.run_key_ = std::move(run_key);
    feed.skips_ = std::move(skips);
    feed.limits_ = limits;
    auto open_source = [&](Source& source, bool wanted) -> Status {
        // An unwanted kind counts as ended from the start, so pull() returns false before it
        // touches the reader that was not opened.
        source.ended = !wanted;
        if (!wanted) return ok_status();
        auto reader = WalValueReader::open(run_dir, wal_name, run_id);
        if (!reader) return reader.error();
        source.reader.emplace(std::move(*reader));
        return ok_status();
    };
    // Each wanted kind makes its own pass over the log, so one can be read far ahead without
    // holding the other's records.
    if (auto s = open_source(feed.scalars_, kinds != Kinds::Histograms); !s) return s.error();
    if (auto s = open_source(feed.histogram_source_, kinds != Kinds::Scalars); !s) return s.error();
    return feed;
}

template <class Record>
Result<bool> ReplayFeed::pull(Source& source, const std::vector<BatchRecordSpan>& skips, Record& out) {
    while (!source.ended) {
        auto value = source.reader->next();
        if (!value) return value.error();
        if (std::holds_alternative<std::monostate>(*value)) {
            source.ended = true;
            source.reader.reset();
            break;
        }
        auto* record = std::get_if<Record>(&*value);
        // Records of the other kind are passed over before the index moves, because the spans
        // count records of one kind.
        if (record == nullptr) continue;
        if (index_skipped(skips, source.next_skip, source.next_index++)) continue;
        ++source.pulled;
        out = std::move(*record);
        return true;
    }
    return false;
}

Status ReplayFeed::fill() {
    // A table's cut is settled once its buffer reaches a limit (what is
    // buffered beyond it waits for the next batch) or its records ran out.
    while (buffers_.chunks().empty() || !buffers_.scalar_limits_reached(limits_)) {
        RecoveredScalarRecord r;
        auto got = pull(scalars_, skips_.scalars, r);
        if (!got) return got.error();
        if (!*got) break;
        auto c = buffered_chunk(run_key_, std::move(r));
        // A record that makes no entry has still been counted in `pulled`, and the next entry's
        // end covers it: if records 1 and 3 make entries and 2 does not, `ends` is 1, 3.
        if (!c) continue;
        buffers_.push_back(std::move(*c));
        scalars_.ends.push_back(scalars_.pulled);
    }
    while (buffers_.histograms().empty() || !buffers_.histogram_limits_reached(limits_)) {
        RecoveredHistogramRecord r;
        auto got = pull(histogram_source_, skips_.histograms, r);
        if (!got) return got.error();
        if (!*got) break;
        auto h = buffered_histogram(run_key_, std::move(r));
        if (!h) continue;
        buffers_.push_back(std::move(*h));
        histogram_source_.ends.push_back(histogram_source_.pulled);
    }
    return ok_status();
}

void ReplayFeed::Source::trim(std::uint64_t count) {
    // Without this, `count - 1` would wrap around. A larger count must not exceed the buffered
    // entries: with ends 1, 3, 4, trimming two sets `sent` to 3 and leaves 4.
    if (count == 0) return;
    sent = ends[count - 1];
    ends.erase(ends.begin(), ends.begin() + static_cast<std::ptrdiff_t>(count));
}

// Buffers and ends must shrink by the same counts, or later entries would be matched with the
// wrong record numbers.
void ReplayFeed::trim(std::uint64_t chunk_count, std::uint64_t histogram_count) {
    buffers_.trim_front(chunk_count, histogram_count);
    scalars_.trim(chunk_count);
    histogram_source_.trim(histogram_count);
}

Result<ReplayTotals> count_replay(const HeldFolder& run_dir, const fs::path& wal_name, const std::string& run_id,
                                  const std::string& run_key, const ReplaySkips& skips, const BatchLimits& limits) {
    auto feed = ReplayFeed::open(run_dir, wal_name, run_id, run_key, skips, limits);
    if (!feed) return feed.error();
    ReplayTotals totals;
    const ScalarChunks no_chunks;
    const HistogramRecords no_histograms;
    while (true) {
        if (auto filled = feed->fill(); !filled) return filled.error();
        // After a successful fill, empty buffers mean both kinds have run out, since fill() goes
        // on until an entry is buffered or the records end.
        if (feed->empty()) break;
        // Each kind is cut on its own, as the replay sends them.
        if (!feed->chunks().empty()) {
            auto tally = cut_batch(feed->chunks(), no_histograms, limits);
            totals.scalar_rows += tally.scalar_rows;
            ++totals.batches;
            // The loop advances by what is trimmed here, so it relies on a cut of a non-empty
            // buffer taking at least one entry.
            feed->trim(tally.chunks, 0);
        }
        if (!feed->histograms().empty()) {
            auto tally = cut_batch(no_chunks, feed->histograms(), limits);
            totals.histogram_lines += tally.histograms;
            ++totals.batches;
            feed->trim(0, tally.histograms);
        }
    }
    return totals;
}

}  // namespace velmora
