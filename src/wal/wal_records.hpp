#pragma once
// The records the reporter writes into its log itself, from its run fields
// and buffers: the init and names records that head a log found empty, and
// the records of a compaction. Keys in a fixed order; doubles always float64.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cloud/batcher.hpp"
#include "json/json_write.hpp"
#include "basics/result.hpp"

namespace velmora {

// The run fields an init record carries; an update record carries three of
// them. The reporter's run state holds them as its own.
struct WalInitFields {
    std::optional<std::uint64_t> auto_expire_seconds;
    std::optional<std::uint64_t> fork_step;
    std::string project;
    std::string name;
    std::vector<std::string> metric_names;
    std::optional<std::string> notes;
    std::optional<std::string> group;
    std::optional<std::string> job_type;
    std::optional<std::string> resume;
    std::optional<std::string> fork_from;
    Json tags = Json::object();
    Json config;
    std::optional<Json> sys;
    std::optional<Json> git;
};

// "init" from the run's init parameters ("version" always 1, the
// registered names, optional members only when set).
std::string encode_wal_init_record(const WalInitFields& fields);
std::string encode_wal_metric_names_record(const std::vector<std::string>& names);
std::string encode_wal_scalar_record(const ScalarChunk& chunk);
std::string encode_wal_histogram_record(const HistogramRecord& record);
// "update" whose fields are {name, tags, notes (null when absent)}.
std::string encode_wal_update_record(const WalInitFields& fields);

}  // namespace velmora
