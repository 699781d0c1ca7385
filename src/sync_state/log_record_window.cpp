#include "sync_state/log_record_window.hpp"

#include <algorithm>
#include <utility>

namespace velmora {

namespace fs = std::filesystem;

template <class Record>
LogRecordWindow<Record>::LogRecordWindow(fs::path wal_path, std::string run_id, std::size_t window)
    : wal_path_(std::move(wal_path)), run_id_(std::move(run_id)), window_size_(window == 0 ? 1 : window) {}

template <class Record>
const Record* LogRecordWindow<Record>::at(std::size_t index) {
    if (error_) return nullptr;
    if (index < start_) {
        reader_.reset();
        window_.clear();
        start_ = 0;
        ended_ = false;
    }
    if (!reader_) {
        auto opened = WalValueReader::open(wal_path_, run_id_);
        if (!opened) {
            error_ = opened.error();
            return nullptr;
        }
        reader_.emplace(std::move(*opened));
    }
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

std::size_t batch_lookup_window(const BatchLimits& limits) {
    return static_cast<std::size_t>(
        std::max<std::uint64_t>({limits.max_batch_rows, limits.max_histogram_points, 1024}) + 1024);
}

}  // namespace velmora
