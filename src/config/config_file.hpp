#pragma once
// The configuration file's two typed views: FileConfig, as every settings
// resolver reads it, and StoredConfig, as login and logout rewrite it. Both
// are read from one strict TOML document; StoredConfig is written back in a
// fixed layout. Everything here is pure: no file is touched.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "basics/result.hpp"

namespace velmora {

// One entry of `hosts` as the resolvers read it.
struct HostEntry {
    std::string api_key;
};

// The `reporter` table as the resolvers read it; an absent key leaves its
// setting to the environment or the default.
struct FileReporter {
    std::optional<std::uint64_t> flush_interval_secs;
    std::optional<std::uint64_t> snapshot_interval_secs;
    std::optional<std::uint64_t> max_batch_rows;
    std::optional<std::uint64_t> max_batch_bytes;
    std::optional<std::uint64_t> max_histogram_points;
    std::optional<std::uint64_t> max_histogram_bytes;
    std::optional<std::string> mode;
};

// The read view. Host keys are taken exactly as the document spells them.
struct FileConfig {
    std::unordered_map<std::string, HostEntry> hosts;
    std::optional<FileReporter> reporter;
};

// One entry of `hosts` as login and logout keep it.
struct StoredHostEntry {
    std::string api_key;
};

// The part of `reporter` that survives a rewrite by login or logout.
struct StoredReporter {
    std::optional<std::string> mode;
    std::optional<std::uint64_t> flush_interval_secs;
    std::optional<std::uint64_t> max_batch_rows;
};

// The edit view: knows fewer keys than FileConfig, so a rewrite drops the rest.
struct StoredConfig {
    std::unordered_map<std::string, StoredHostEntry> hosts;
    std::optional<StoredReporter> reporter;
};

// The first problem rejects the whole document; there is no partial result.
Result<FileConfig> deserialize_file_config(std::string_view text);
Result<StoredConfig> deserialize_stored_config(std::string_view text);

// The fixed layout: one [hosts.<key>] table per host, then [reporter]. Fails
// only for text TOML cannot hold (invalid UTF-8), so nothing unreadable is
// ever written.
Result<std::string> serialize_stored_config(const StoredConfig& config);

// The string at hosts.<host_key>.api_key of a TOML document read without any
// schema, so errors elsewhere in the document do not hide it. None when the
// document does not parse or the value is missing or not a string.
std::optional<std::string> find_host_api_key(std::string_view text, std::string_view host_key);

}  // namespace velmora
