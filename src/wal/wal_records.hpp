#pragma once
// The records the reporter writes into its log itself, from its run state:
// the init and names records that head a log found empty, and the records of
// a compaction. Keys in a fixed order; doubles always float64.

#include <string>
#include <vector>

#include "common/result.hpp"
#include "reporter/run_state.hpp"

namespace velmora {

// "init" from the run state's init parameters ("version" always 1, the
// registered names, optional members only when set).
std::string encode_wal_init_record(const RunState& state);
std::string encode_wal_metric_names_record(const std::vector<std::string>& names);
std::string encode_wal_scalar_record(const ScalarChunk& chunk);
std::string encode_wal_histogram_record(const HistogramRecord& record);
// "update" whose fields are {name, tags, notes (null when absent)}.
std::string encode_wal_update_record(const RunState& state);

}  // namespace velmora
