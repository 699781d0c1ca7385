/*
 * Works out which of a log's value records the batches in flight carried. find_ledger_records
 * counts the records of both kinds, then takes the batches in order through BatchRowsLookup:
 * find() renders records read through a sliding window and gives spans in logical indices, and
 * claim() turns those into physical runs. Each claim renumbers the unclaimed records behind it, so
 * a span holds only until the next claim, and find() and claim() must alternate batch by batch.
 */
#include "sync_state/log_record_window.hpp"

#include <algorithm>
#include <utility>

#include "cloud/point_lines.hpp"

namespace velmora {

namespace fs = std::filesystem;

// A window of 0 is raised to 1: otherwise at() would drop each record as soon as it was read and
// index an empty deque.
template <class Record>
LogRecordWindow<Record>::LogRecordWindow(HeldFolder run_dir, fs::path wal_name, std::string run_id,
                                         std::size_t window)
    : run_dir_(std::move(run_dir)), wal_name_(std::move(wal_name)), run_id_(std::move(run_id)), window_size_(window == 0 ? 1 : window) {}

template <class Record>
const Record* LogRecordWindow<Record>::at(std::size_t index) {
    if (error_) return nullptr;
    // The reader only moves forward, so an index that has left the window means opening the log
    // anew and counting from 0.
    if (index < start_) {
        reader_.reset();
        window_.clear();
        start_ = 0;
        ended_ = false;
    }
    if (!reader_) {
        auto opened = WalValueReader::open(run_dir_, wal_name_, run_id_);
        if (!opened) {
            error_ = opened.error();
            return nullptr;
        }
        reader_.emplace(std::move(*opened));
    }
    // Records of the other kind are read past without being counted. With a window of 3, asking
    // for index 5 first reads six records and leaves start_ at 3, holding 3, 4 and 5. The pointer
    // returned may dangle after the next call.
    while (index >= start_ + window_.size()) {
        if (ended_) return nullptr;
        auto value = reader_->next();
        if (!value) {
            error_ = value.error();
            return nullptr;
        }
        if (std::holds_alternative<std::monostate>(*value)) {
            ended_ = true;
            return nullptr;
        }
        if (auto* record = std::get_if<Record>(&*value)) {
            window_.push_back(std::move(*record));
            if (window_.size() > window_size_) {
                window_.pop_front();
                ++start_;
            }
        }
    }
    return &window_[index - start_];
}

template class LogRecordWindow<RecoveredScalarRecord>;
template class LogRecordWindow<RecoveredHistogramRecord>;



// Steps over each run that starts at or before the position reached so far, which needs runs_
// ascending. With runs {2,3} and {7,1}, logical 2 becomes 5, and logical 4 becomes 7, then 8.
std::size_t ClaimedRecords::physical(std::size_t logical) const {
    std::size_t p = logical;
    for (const auto& r : runs_) {
        if (r.span.start > p) break;
        p += r.span.count;
    }
    return p;
}

// All physical indices are worked out before any run is inserted, since an insertion changes the
// mapping. With {2,3} already claimed, logical {1,3} maps to 1, 5 and 6 and gives the pieces {1,1}
// and {5,2}. Touching runs from different claims are not merged, so each keeps its own `front`.
void ClaimedRecords::claim(BatchRecordSpan logical, bool front) {
    std::vector<Run> pieces;
    for (std::size_t i = 0; i < logical.count; ++i) {
        const std::size_t p = physical(logical.start + i);
        if (!pieces.empty() && pieces.back().span.start + pieces.back().span.count == p)
            ++pieces.back().span.count;
        else
            pieces.push_back({{p, 1}, front});
    }
    for (auto& piece : pieces) {
        auto at = std::find_if(runs_.begin(), runs_.end(), [&](const Run& r) { return r.span.start > piece.span.start; });
        runs_.insert(at, piece);
    }
    claimed_ += logical.count;
}

// next_ is a position in runs_ that is never set back, so the claims have to be complete before
// the first call: a run inserted in front of it would shift what it points at.
const ClaimedRecords::Run* ClaimedRecords::at(std::size_t index) {
    while (next_ < runs_.size() && index >= runs_[next_].span.start + runs_[next_].span.count) ++next_;
    if (next_ < runs_.size() && index >= runs_[next_].span.start) return &runs_[next_];
    return nullptr;
}

BatchRowsLookup::BatchRowsLookup(const HeldFolder& run_dir, const fs::path& wal_name, const std::string& run_id,
                                 std::size_t window, std::size_t scalar_count, std::size_t histogram_count)
    : scalars_(run_dir, wal_name, run_id, window, scalar_count),
      histograms_(run_dir, wal_name, run_id, window, histogram_count) {}

namespace {

void render_record(std::string& out, const std::string& key, const RecoveredScalarRecord& r) {
    append_scalar_rows(out, key, r.metric_names, r.values, r.step, r.time);
}

void render_record(std::string& out, const std::string& key, const RecoveredHistogramRecord& r) {
    append_histogram_row(out, key, r.name, r.step, r.bin_edges, r.counts, r.time);
}

}  // namespace

template <class Record>
Result<std::optional<BatchRecordSpan>> BatchRowsLookup::find_in(Kind<Record>& kind, const InflightBatch& batch,
                                                                BatchTable table) {
    const std::string& key = batch.storage_key;
    auto render = [&](std::size_t i, std::string& out) {
        if (const auto* r = kind.window.at(kind.claims.physical(i))) render_record(out, key, *r);
    };
    const std::size_t unclaimed = kind.count - std::min(kind.count, kind.claims.claimed());
    if (batch.replayed) {
        const std::uint64_t end =
            table == BatchTable::Datapoints ? batch.replayed->scalar_records : batch.replayed->histogram_records;
        // With 10 records of which 4 are claimed, a replay that ends at 7 cannot fit in the 6
        // left, so its rows are no longer all there.
        if (end == 0 || end > unclaimed) return std::optional<BatchRecordSpan>{};
        const bool ends_there = replay_entry_ends_at(batch, table, static_cast<std::size_t>(end), render);
        // After a failed read render adds no text, so a mismatch may only mean the log could not
        // be read; the error goes first.
        if (kind.window.error()) return *kind.window.error();
        if (!ends_there) return std::optional<BatchRecordSpan>{};
        return std::optional<BatchRecordSpan>(BatchRecordSpan{0, static_cast<std::size_t>(end)});
    }
    auto span = find_batch_records(batch, table, kind.from, unclaimed, render);
    if (!span && kind.from > 0 && !kind.window.error()) span = find_batch_records(batch, table, 0, unclaimed, render);
    if (kind.window.error()) return *kind.window.error();
    return span;
}

Result<BatchRowsLookup::Found> BatchRowsLookup::find(const InflightBatch& batch) {
    Found found;
    auto scalars = find_in(scalars_, batch, BatchTable::Datapoints);
    if (!scalars) return scalars.error();
    found.scalars = *scalars;
    auto histograms = find_in(histograms_, batch, BatchTable::Histograms);
    if (!histograms) return histograms.error();
    found.histograms = *histograms;
    return found;
}

// `from` stays at the span's own start because the claimed records drop out of the numbering: once
// {3,2} is claimed, logical 3 is the record that was 5. A table without a span keeps its earlier
// `from`.
void BatchRowsLookup::claim(const Found& found, bool front) {
    if (found.scalars) {
        scalars_.claims.claim(*found.scalars, front);
        scalars_.from = found.scalars->start;
    }
    if (found.histograms) {
        histograms_.claims.claim(*found.histograms, front);
        histograms_.from = found.histograms->start;
    }
}

namespace {

struct LogValueCounts {
    std::size_t scalars = 0;
    std::size_t histograms = 0;
};

Result<LogValueCounts> count_log_values(const HeldFolder& run_dir, const fs::path& wal_name,
                                        const std::string& run_id) {
    auto reader = WalValueReader::open(run_dir, wal_name, run_id);
    if (!reader) return reader.error();
    LogValueCounts n;
    while (true) {
        auto value = reader->next();
        if (!value) return value.error();
        if (std::holds_alternative<RecoveredScalarRecord>(*value)) ++n.scalars;
        else if (std::holds_alternative<RecoveredHistogramRecord>(*value)) ++n.histograms;
        else break;
    }
    return n;
}

}  // namespace

Result<LedgerRecords> find_ledger_records(const HeldFolder& run_dir, const fs::path& wal_name,
                                          const std::string& run_id, std::vector<InflightBatch> batches,
                                          std::size_t window) {
    LedgerRecords out;
    auto counts = count_log_values(run_dir, wal_name, run_id);
    if (!counts) return counts.error();
    BatchRowsLookup lookup(run_dir, wal_name, run_id, window, counts->scalars, counts->histograms);
    for (auto& batch : batches) {
        auto found = lookup.find(batch);
        if (!found) return found.error();
        if (batch.confirmed) {
            if (!found->any()) continue;  // compacted away already
            // Applied by the service: its rows are dropped, but the batch is
            // remembered until the log no longer holds them.
            lookup.claim(*found, false);
            out.uncompacted.push_back(std::move(batch));
        } else {
            // Posted without an answer: it goes again, unchanged, before
            // anything else, and carries exactly the rows of it the log
            // still holds (none of a table the log lost).
            lookup.claim(*found, true);
            batch.scalar_chunks = 0;
            batch.histogram_records = 0;
            out.unconfirmed = std::move(batch);
            break;
        }
    }
    out.scalars = std::move(lookup.scalars());
    out.histograms = std::move(lookup.histograms());
    return out;
}

}  // namespace velmora
