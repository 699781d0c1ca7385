#pragma once
// Value records of a write-ahead log by their index among the records of
// their kind, read a piece at a time: what looks for the rows of a batch in
// flight (find_batch_records) in a log of any length, holding only a window
// of records a little longer than a batch.

#include <cstddef>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>

#include "cloud/batcher.hpp"
#include "common/result.hpp"
#include "sync_state/recovery.hpp"

namespace velmora {

// The latest records are kept in a window of `window` records; an index
// behind the window reads the log again from the start.
template <class Record>
class LogRecordWindow {
public:
    LogRecordWindow(std::filesystem::path wal_path, std::string run_id, std::size_t window);

    // Record `index`, or null past the end or after a read error (error()).
    const Record* at(std::size_t index);
    const std::optional<Error>& error() const { return error_; }

private:
    std::filesystem::path wal_path_;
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

// How many records a window that looks for a batch's rows keeps: more than
// one batch can carry, so that a batch is looked for without reading the
// log again from its start.
std::size_t batch_lookup_window(const BatchLimits& limits);

}  // namespace velmora
