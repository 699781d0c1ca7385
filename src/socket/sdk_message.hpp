#pragma once
// The SDK's message set: one MessagePack map per frame, decoded into a typed
// message. The same payloads are the records of the write-ahead log, so the
// decoder is shared by the reporter's socket and by `sync`'s log replay.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/json_write.hpp"
#include "basics/result.hpp"

namespace msgpack::v1 {
struct object;
}

namespace velmora {

// Run start: names the run and the metrics that later `m` values pair with.
struct InitMessage {
    std::uint64_t version = 1;
    std::string project;
    std::string name;
    std::optional<std::uint64_t> auto_expire_seconds;
    std::vector<std::string> metric_names;
    Json tags = Json::object();
    std::optional<std::string> notes;
    std::optional<std::string> group;
    std::optional<std::string> job_type;
    std::optional<std::string> resume;  // "allow", "must" or "never"
    std::optional<std::string> fork_from;
    std::optional<std::uint64_t> fork_step;
    Json config;  // null when absent
    std::optional<Json> sys;
    std::optional<Json> git;
};

// Replaces the run's registered metric names (positions of `m` values).
struct MetricNamesMessage {
    std::vector<std::string> metric_names;
};

// One step of scalar values, one per registered metric name.
struct MetricsMessage {
    std::uint64_t s = 0;
    double t = 0.0;
    std::vector<double> v;
    std::optional<std::uint64_t> ns;
};

struct ConfigMessage {
    Json data;
};

// One file of a media notice; strings are "" when absent.
struct MediaFile {
    std::string path;
    std::string key;
    std::string media_type;
    std::string caption;
    std::optional<std::uint32_t> sample_rate;
};

struct MediaMessage {
    std::uint64_t step = 0;
    std::vector<MediaFile> files;
    std::optional<std::uint64_t> ns;
};

struct HeartbeatMessage {};

// The run's terminal event (an object with kind, at, payload), kept as sent.
struct StopMessage {
    Json stop;
};

struct DefineMetricMessage {
    std::string name;
    Json definition;
};

struct UpdateMessage {
    Json fields;
};

struct SummaryMessage {
    Json data;
};

struct HistogramMessage {
    std::uint64_t s = 0;
    double t = 0.0;
    std::string n;
    std::vector<double> bin_edges;
    std::vector<std::uint64_t> counts;
    std::optional<std::uint64_t> ns;
};

using SdkMessage =
    std::variant<InitMessage, MetricNamesMessage, MetricsMessage, ConfigMessage, MediaMessage,
                 HeartbeatMessage, StopMessage, DefineMetricMessage, UpdateMessage,
                 SummaryMessage, HistogramMessage>;

// The wire "type" text of a message ("init", "m", ...).
std::string_view sdk_message_type(const SdkMessage& message);

// True for the five types whose frames go to the write-ahead log: init,
// metric_names, m, update and histogram.
bool is_wal_logged(const SdkMessage& message);

// Decodes one frame payload. The error is the text that goes after
// "parse error: " in the error log.
Result<SdkMessage> decode_sdk_message(std::string_view payload);

// The same, into `out`: a metric frame decoded into a message that already
// holds one reuses its values' room, so a stream of them allocates nothing.
// After an error `out` holds no meaningful message.
Status decode_sdk_message_into(std::string_view payload, SdkMessage& out);

namespace detail {
// The decoder without its fast path for metric frames (tests compare both).
Result<SdkMessage> decode_sdk_message_general(std::string_view payload);
}  // namespace detail

// Metric-name rule: non-empty, at most 256 bytes, no NUL/TAB/LF/CR.
Status validate_metric_name(std::string_view name);
Status validate_metric_names(const std::vector<std::string>& names);

// MessagePack to JSON (nil, bool, ints, floats, strings, arrays, maps);
// binary and extension values give nothing.
std::optional<Json> msgpack_value_to_json(const msgpack::v1::object& value);

// Deepest nesting the decoder accepts.
inline constexpr std::size_t kMaxMsgpackDepth = 1024;

}  // namespace velmora
