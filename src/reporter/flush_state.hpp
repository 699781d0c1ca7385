#pragma once
// The batch flush's own bookkeeping: at most one flush (a batch, or the
// final batch of a finish) is out at a time; the run state whose task holds
// it; the back-off of the flush tick after failures; and the ledger of the
// batches cut and not yet both confirmed and compacted out of the log.

#include <algorithm>
#include <cstdint>
#include <utility>

#include "reporter/flush_ledger.hpp"

namespace velmora {

class FlushState {
public:
    // Batches cut from the front of the buffers and not yet both confirmed
    // and compacted out of the log (reporter/flush.hpp).
    FlushLedger ledger;

    bool in_flight() const { return in_flight_; }
    // True when the flush out was started by the run state of `epoch`.
    bool held_by(std::uint64_t epoch) const { return in_flight_ && epoch_ == epoch; }

    // A flush (or a finish's final batch) of the run state `epoch` is out.
    void start(std::uint64_t epoch) {
        in_flight_ = true;
        epoch_ = epoch;
    }
    // A batch landed: the back-off ends and the batch counts.
    void succeeded(std::uint64_t rows) {
        in_flight_ = false;
        consecutive_failures_ = 0;
        skip_ticks_ = 0;
        count_ += 1;
        rows_ += rows;
    }
    // A batch failed: the next 2, 4, 8, 16 and then 32 ticks skip it, unless
    // a limit is reached meanwhile.
    void failed() {
        in_flight_ = false;
        consecutive_failures_ += 1;
        skip_ticks_ = 1u << std::min<std::uint32_t>(consecutive_failures_, 5);
    }
    // Settled without a verdict of this state's own: a finish's result, or
    // the answer to a flush a replaced run state had started.
    void settled() { in_flight_ = false; }

    // The flush tick's back-off: true when a flush may start on this tick;
    // otherwise counts one skipped tick down.
    bool tick_due(bool limits_reached) {
        if (skip_ticks_ == 0 || limits_reached) return true;
        skip_ticks_ -= 1;
        return false;
    }

    // A later init's run state takes over the ledger and the flush out (its
    // answer settles the batch the new state now holds at its front); the
    // back-off and the counters stay with the earlier state.
    void take_over(FlushState& earlier) {
        ledger = std::move(earlier.ledger);
        in_flight_ = earlier.in_flight_;
        epoch_ = earlier.epoch_;
    }

    std::uint32_t consecutive_failures() const { return consecutive_failures_; }
    std::uint32_t skip_ticks() const { return skip_ticks_; }
    std::uint64_t count() const { return count_; }
    std::uint64_t rows() const { return rows_; }

private:
    bool in_flight_ = false;
    std::uint64_t epoch_ = 0;
    std::uint32_t consecutive_failures_ = 0;
    std::uint32_t skip_ticks_ = 0;
    std::uint64_t count_ = 0;
    std::uint64_t rows_ = 0;
};

}  // namespace velmora
