#pragma once
// The running totals of metric buffers against a count of the entries they
// hold, for tests that change buffers as the reporter does.

#include <gtest/gtest.h>

#include "cloud/batcher.hpp"

namespace velmora::testing {

inline BatchTally recount(const MetricBuffers& buffers) {
    BatchTally t;
    for (const auto& c : buffers.chunks()) {
        t.chunks += 1;
        t.scalar_rows += c.rows;
        t.scalar_bytes += c.bytes;
    }
    for (const auto& h : buffers.histograms()) {
        t.histograms += 1;
        t.histogram_bytes += h.bytes;
    }
    return t;
}

inline ::testing::AssertionResult totals_match_entries(const MetricBuffers& buffers) {
    const BatchTally counted = recount(buffers);
    if (buffers.held() == counted) return ::testing::AssertionSuccess();
    auto show = [](const BatchTally& t) {
        return ::testing::Message() << t.chunks << " chunks, " << t.scalar_rows << " rows, " << t.scalar_bytes
                                    << " bytes, " << t.histograms << " histograms, " << t.histogram_bytes << " bytes";
    };
    return ::testing::AssertionFailure() << "totals say " << show(buffers.held()) << "; the entries hold "
                                         << show(counted);
}

}  // namespace velmora::testing
