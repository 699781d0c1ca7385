#pragma once
// A batch as a replayer persists it before posting it: of run r1 at
// generation 3, its rows' batch ids keyed by `key`.

#include <string>

#include "cloud/ingest_replies.hpp"
#include "sync_state/inflight_batch.hpp"

namespace velmora::testing {

inline InflightBatch inflight_batch_of(const std::string& key, const std::string& scalar,
                                       const std::string& hist = "") {
    InflightBatch b;
    b.storage_key = key;
    b.body = Json::object();
    b.body["run_id"] = "r1";
    b.body["generation"] = 3;
    b.body["datapoints_tsv"] = scalar;
    b.body["datapoints_batch_id"] = ingest_batch_id(key, "datapoints_raw", scalar);
    if (!hist.empty()) {
        b.body["histograms_tsv"] = hist;
        b.body["histograms_batch_id"] = ingest_batch_id(key, "histograms_raw", hist);
    }
    return b;
}

}  // namespace velmora::testing
