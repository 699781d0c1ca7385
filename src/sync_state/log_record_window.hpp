#pragma once
// Value records of a write-ahead log by their index among the records of
// their kind, read a piece at a time: what looks for the rows of a batch in
// flight (find_batch_records) in a log of any length, holding only a window
// of records a little longer than a batch.

#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cloud/batcher.hpp"
#include "basics/result.hpp"
#include "sync_state/inflight_batch.hpp"
#include "sync_state/recovery.hpp"

namespace velmora {

// The latest records are kept in a window of `window` records; an index
// behind the window reads the log again from the start.
template <class Record>
class LogRecordWindow {
public:
    // The log `wal_name` of the run folder held open.
    LogRecordWindow(HeldFolder run_dir, std::filesystem::path wal_name, std::string run_id, std::size_t window);

    // Record `index`, or null past the end or after a read error (error()).
    const Record* at(std::size_t index);
    const std::optional<Error>& error() const { return error_; }

private:
    HeldFolder run_dir_;
    std::filesystem::path wal_name_;
    std::string run_id_;
    std::size_t window_size_;
    std::optional<WalValueReader> reader_;
    std::deque<Record> window_;
    std::size_t start_ = 0;  // index of window_.front()
    bool ended_ = false;
    std::optional<Error> error_;
};

extern template class LogRecordWindow<RecoveredScalarRecord>;
extern template class LogRecordWindow<RecoveredHistogramRecord>;

// How many records a window that looks for a batch's rows keeps: a batch
// longer than that is still found, reading the log again from its start
// where a try further on fails.
inline constexpr std::size_t kBatchLookupWindow = 4096;


// The value records of one kind that batches in flight carried, by their
// index among all the log's records of that kind: ascending, disjoint.
// Once a batch has claimed records they are out of the index space later
// batches are looked for in, as if erased, so that a later batch's rows may
// run across them.
class ClaimedRecords {
public:
    struct Run {
        BatchRecordSpan span;
        bool front = false;  // a batch sent again; else a confirmed one
    };

    // Index of the `logical`-th record no batch claimed.
    std::size_t physical(std::size_t logical) const;
    std::size_t claimed() const { return claimed_; }
    // Index just past the last claimed record.
    std::size_t end() const { return runs_.empty() ? 0 : runs_.back().span.start + runs_.back().span.count; }
    // The claimed records as runs of indices, ascending.
    const std::vector<Run>& runs() const { return runs_; }

    // Claims the `count` unclaimed records from the logical index `start` on.
    void claim(BatchRecordSpan logical, bool front);

    // The run holding record `index`, if any; indices asked for only grow.
    const Run* at(std::size_t index);

private:
    std::vector<Run> runs_;
    std::size_t claimed_ = 0;
    std::size_t next_ = 0;
};

// Finds the rows of the batches a reporter had in flight in its log, batch
// by batch in the order they were cut, each among the records no earlier
// batch claimed: behind the previous batch's first, then from the start.
// A batch that was sent again first had been moved in front of rows the
// log holds before it, and the batches cut after it begin with those rows.
// The log is read through windows of `window` records (kBatchLookupWindow);
// looking again from the start reads it once more, never holds it.
// A replay's entry is no search: it carried the records from the first
// unclaimed one up to its count, if its last rows end exactly there
// (replay_entry_ends_at, which reads the records before its end twice).
class BatchRowsLookup {
public:
    // Spans by logical index (among the unclaimed records); none for a
    // table whose rows the log no longer holds.
    struct Found {
        std::optional<BatchRecordSpan> scalars;
        std::optional<BatchRecordSpan> histograms;
        bool any() const { return scalars || histograms; }
    };

    BatchRowsLookup(const HeldFolder& run_dir, const std::filesystem::path& wal_name, const std::string& run_id,
                    std::size_t window, std::size_t scalar_count, std::size_t histogram_count);

    Result<Found> find(const InflightBatch& batch);
    // Takes what find() gave out of the records later batches are looked
    // for in; the next batch is looked for behind it first.
    void claim(const Found& found, bool front);

    ClaimedRecords& scalars() { return scalars_.claims; }
    ClaimedRecords& histograms() { return histograms_.claims; }

private:
    template <class Record>
    struct Kind {
        Kind(const HeldFolder& run_dir, const std::filesystem::path& wal_name, const std::string& run_id,
             std::size_t window_size, std::size_t records)
            : window(run_dir, wal_name, run_id, window_size), count(records) {}
        LogRecordWindow<Record> window;
        std::size_t count = 0;  // value records of the kind in the log
        ClaimedRecords claims;
        std::size_t from = 0;   // logical start of the previous batch's rows
    };
    template <class Record>
    Result<std::optional<BatchRecordSpan>> find_in(Kind<Record>& kind, const InflightBatch& batch, BatchTable table);

    Kind<RecoveredScalarRecord> scalars_;
    Kind<RecoveredHistogramRecord> histograms_;
};

// A reporter's ledger as an earlier reporter (or a sync) left it in the
// in-flight file, found in its log: the confirmed batches whose rows the
// log still holds, in order (their records claimed, to be dropped), and the
// first unconfirmed batch, which goes again unchanged before anything else
// (its records claimed to go first; its counts are set by whoever loads
// them). Batches after it are not looked for; rows that no batch carried
// (an earlier run state's) are simply sent as new.
struct LedgerRecords {
    std::vector<InflightBatch> uncompacted;
    std::optional<InflightBatch> unconfirmed;
    ClaimedRecords scalars;
    ClaimedRecords histograms;
};
Result<LedgerRecords> find_ledger_records(const HeldFolder& run_dir, const std::filesystem::path& wal_name,
                                          const std::string& run_id, std::vector<InflightBatch> batches,
                                          std::size_t window);

}  // namespace velmora
