#include "socket/sdk_message.hpp"

#include <cmath>

#include <fmt/format.h>
#include <msgpack.hpp>

#include "common/text.hpp"

namespace velmora {

namespace {

using Obj = msgpack::v1::object;

// Strings, binary and extension values point into the payload instead of
// being copied into the zone: the payload outlives the decoded tree.
bool reference_everything(msgpack::type::object_type, std::size_t, void*) { return true; }

bool is_string(const Obj& o) {
    return o.type == msgpack::type::STR &&
           is_valid_utf8(std::string_view(o.via.str.ptr, o.via.str.size));
}

std::string_view as_view(const Obj& o) { return {o.via.str.ptr, o.via.str.size}; }

// A map seen as its key/value pairs; lookups follow the message rules:
// only valid-string keys count and the first matching entry wins.
class MapView {
public:
    explicit MapView(const Obj& map) : kv_(map.via.map.ptr), size_(map.via.map.size) {}

    const Obj* first(std::string_view key) const {
        for (std::uint32_t i = 0; i < size_; ++i)
            if (matches(kv_[i].key, key)) return &kv_[i].val;
        return nullptr;
    }
    // The first entry with this key whose value is an array.
    const Obj* first_array(std::string_view key) const {
        for (std::uint32_t i = 0; i < size_; ++i)
            if (matches(kv_[i].key, key) && kv_[i].val.type == msgpack::type::ARRAY)
                return &kv_[i].val;
        return nullptr;
    }
    const Obj* last(std::string_view key) const {
        const Obj* found = nullptr;
        for (std::uint32_t i = 0; i < size_; ++i)
            if (matches(kv_[i].key, key)) found = &kv_[i].val;
        return found;
    }

private:
    static bool matches(const Obj& k, std::string_view key) {
        return k.type == msgpack::type::STR && as_view(k) == key;
    }
    const msgpack::v1::object_kv* kv_;
    std::uint32_t size_;
};

std::optional<std::uint64_t> read_u64(const Obj* o) {
    if (o && o->type == msgpack::type::POSITIVE_INTEGER) return o->via.u64;
    return std::nullopt;
}

std::optional<double> number_of(const Obj& o) {
    switch (o.type) {
        case msgpack::type::POSITIVE_INTEGER: return static_cast<double>(o.via.u64);
        case msgpack::type::NEGATIVE_INTEGER: return static_cast<double>(o.via.i64);
        case msgpack::type::FLOAT32:
        case msgpack::type::FLOAT64: return o.via.f64;
        default: return std::nullopt;
    }
}

std::optional<double> read_number(const Obj* o) {
    if (!o) return std::nullopt;
    return number_of(*o);
}

std::optional<std::string> read_string(const Obj* o) {
    if (o && is_string(*o)) return std::string(as_view(*o));
    return std::nullopt;
}

std::optional<std::vector<double>> read_doubles(const Obj* o) {
    if (!o) return std::nullopt;
    std::vector<double> out;
    out.reserve(o->via.array.size);
    for (std::uint32_t i = 0; i < o->via.array.size; ++i) {
        auto v = number_of(o->via.array.ptr[i]);
        if (!v) return std::nullopt;
        out.push_back(*v);
    }
    return out;
}

std::optional<std::vector<std::uint64_t>> read_counts(const Obj* o) {
    if (!o) return std::nullopt;
    std::vector<std::uint64_t> out;
    out.reserve(o->via.array.size);
    for (std::uint32_t i = 0; i < o->via.array.size; ++i) {
        const Obj& e = o->via.array.ptr[i];
        if (e.type != msgpack::type::POSITIVE_INTEGER) return std::nullopt;
        out.push_back(e.via.u64);
    }
    return out;
}

std::vector<std::string> read_strings(const Obj* o) {
    std::vector<std::string> out;
    if (!o) return out;
    out.reserve(o->via.array.size);
    for (std::uint32_t i = 0; i < o->via.array.size; ++i)
        if (is_string(o->via.array.ptr[i])) out.emplace_back(as_view(o->via.array.ptr[i]));
    return out;
}

std::optional<Json> read_json(const Obj* o) {
    if (!o) return std::nullopt;
    return msgpack_value_to_json(*o);
}

Error missing(std::string_view key) { return Error::msg(fmt::format("missing field '{}'", key)); }

Result<std::string> required_string(const MapView& map, std::string_view key) {
    const Obj* o = map.first(key);
    if (!o) return missing(key);
    if (!is_string(*o)) return Error::msg(fmt::format("field '{}' is not a string", key));
    return std::string(as_view(*o));
}

Result<SdkMessage> decode_init(const MapView& map) {
    InitMessage m;
    m.version = read_u64(map.first("version")).value_or(1);
    auto project = required_string(map, "project");
    if (!project) return project.error();
    m.project = std::move(*project);
    auto name = required_string(map, "name");
    if (!name) return name.error();
    m.name = std::move(*name);
    m.auto_expire_seconds = read_u64(map.first("auto_expire_seconds"));
    m.metric_names = read_strings(map.first_array("metric_names"));
    m.tags = read_json(map.first("tags")).value_or(Json::object());
    m.notes = read_string(map.first("notes"));
    m.group = read_string(map.first("group"));
    m.job_type = read_string(map.first("job_type"));
    if (const Obj* r = map.first("resume"); r && r->type != msgpack::type::NIL) {
        if (!is_string(*r)) return Error::msg("field 'resume' must be a string");
        std::string_view text = as_view(*r);
        if (text != "allow" && text != "must" && text != "never")
            return Error::msg(fmt::format(
                "field 'resume' must be one of: allow, must, never (got '{}')", text));
        m.resume = std::string(text);
    }
    m.fork_from = read_string(map.first("fork_from"));
    m.fork_step = read_u64(map.first("fork_step"));
    m.config = read_json(map.first("config")).value_or(Json());
    m.sys = read_json(map.first("sys"));
    m.git = read_json(map.first("git"));
    if (auto ok = validate_metric_names(m.metric_names); !ok) return ok.error();
    return SdkMessage(std::move(m));
}

Result<SdkMessage> decode_metrics(const MapView& map) {
    MetricsMessage m;
    auto s = read_u64(map.first("s"));
    if (!s) return missing("s");
    auto t = read_number(map.first("t"));
    if (!t) return missing("t");
    auto v = read_doubles(map.first_array("v"));
    if (!v) return missing("v");
    m.s = *s;
    m.t = *t;
    m.v = std::move(*v);
    m.ns = read_u64(map.first("ns"));
    return SdkMessage(std::move(m));
}

Result<SdkMessage> decode_histogram(const MapView& map) {
    HistogramMessage m;
    auto s = read_u64(map.first("s"));
    if (!s) return missing("s");
    auto t = read_number(map.first("t"));
    if (!t) return missing("t");
    auto n = required_string(map, "n");
    if (!n) return n.error();
    if (auto ok = validate_metric_name(*n); !ok) return ok.error();
    auto edges = read_doubles(map.first_array("bin_edges"));
    if (!edges) return missing("bin_edges");
    auto counts = read_counts(map.first_array("counts"));
    if (!counts) return missing("counts");
    m.s = *s;
    m.t = *t;
    m.n = std::move(*n);
    m.bin_edges = std::move(*edges);
    m.counts = std::move(*counts);
    m.ns = read_u64(map.first("ns"));
    if (m.bin_edges.size() != m.counts.size() + 1)
        return Error::msg(fmt::format("bin_edges length ({}) must be counts length + 1 ({})",
                                      m.bin_edges.size(), m.counts.size() + 1));
    return SdkMessage(std::move(m));
}

MediaFile decode_media_file(const Obj& entry) {
    MapView map(entry);
    MediaFile f;
    f.path = read_string(map.first("path")).value_or("");
    f.key = read_string(map.first("key")).value_or("");
    f.media_type = read_string(map.first("media_type")).value_or("");
    f.caption = read_string(map.first("caption")).value_or("");
    if (auto rate = read_u64(map.last("sample_rate")))
        f.sample_rate = static_cast<std::uint32_t>(*rate & 0xffffffffu);
    return f;
}

Result<SdkMessage> decode_media(const MapView& map) {
    MediaMessage m;
    auto step = read_u64(map.first("step"));
    if (!step) return missing("step");
    m.step = *step;
    if (const Obj* files = map.first_array("files")) {
        for (std::uint32_t i = 0; i < files->via.array.size; ++i) {
            const Obj& e = files->via.array.ptr[i];
            if (e.type == msgpack::type::MAP) m.files.push_back(decode_media_file(e));
        }
    }
    m.ns = read_u64(map.first("ns"));
    return SdkMessage(std::move(m));
}

Result<SdkMessage> decode_typed(std::string_view type, const MapView& map) {
    if (type == "m") return decode_metrics(map);
    if (type == "init") return decode_init(map);
    if (type == "histogram") return decode_histogram(map);
    if (type == "metric_names") {
        MetricNamesMessage m{read_strings(map.first_array("metric_names"))};
        if (auto ok = validate_metric_names(m.metric_names); !ok) return ok.error();
        return SdkMessage(std::move(m));
    }
    if (type == "config") return SdkMessage(ConfigMessage{read_json(map.first("data")).value_or(Json())});
    if (type == "media") return decode_media(map);
    if (type == "heartbeat") return SdkMessage(HeartbeatMessage{});
    if (type == "stop") {
        auto stop = read_json(map.first("stop"));
        if (!stop) return missing("stop");
        if (!stop->is_object()) return Error::msg("field 'stop' must be an object");
        return SdkMessage(StopMessage{std::move(*stop)});
    }
    if (type == "define_metric") {
        auto name = required_string(map, "name");
        if (!name) return name.error();
        if (auto ok = validate_metric_name(*name); !ok) return ok.error();
        return SdkMessage(DefineMetricMessage{std::move(*name),
                                              read_json(map.first("definition")).value_or(Json())});
    }
    if (type == "update") return SdkMessage(UpdateMessage{read_json(map.first("fields")).value_or(Json())});
    if (type == "summary") return SdkMessage(SummaryMessage{read_json(map.first("data")).value_or(Json())});
    return Error::msg(fmt::format("unknown message type: {}", type));
}

}  // namespace

std::string_view sdk_message_type(const SdkMessage& message) {
    static constexpr std::string_view names[] = {
        "init", "metric_names", "m", "config", "media", "heartbeat",
        "stop", "define_metric", "update", "summary", "histogram"};
    return names[message.index()];
}

bool is_wal_logged(const SdkMessage& message) {
    return std::holds_alternative<InitMessage>(message) ||
           std::holds_alternative<MetricNamesMessage>(message) ||
           std::holds_alternative<MetricsMessage>(message) ||
           std::holds_alternative<UpdateMessage>(message) ||
           std::holds_alternative<HistogramMessage>(message);
}

Result<SdkMessage> decode_sdk_message(std::string_view payload) {
    // Every element takes at least one byte, so no count in a well-formed
    // payload exceeds its length; the cap stops a forged header from making
    // the codec reserve gigabytes for a few bytes of input.
    const std::size_t cap = std::max<std::size_t>(payload.size(), 1);
    msgpack::unpack_limit limit(cap, cap, cap, cap, cap, kMaxMsgpackDepth);
    // One zone per thread, cleared after every payload: no allocation per
    // frame once it has grown to the working size.
    thread_local msgpack::zone zone;
    struct ClearZone {
        ~ClearZone() { zone.clear(); }
    } clear_zone;
    msgpack::object decoded;
    try {
        std::size_t off = 0;
        bool referenced = false;
        decoded = msgpack::unpack(zone, payload.data(), payload.size(), off, referenced,
                               reference_everything, nullptr, limit);
    } catch (const msgpack::insufficient_bytes&) {
        return Error::msg("msgpack decode: unexpected end of data");
    } catch (const msgpack::size_overflow&) {
        // The limits equal the payload length: a count or length beyond them
        // announces more data than the payload holds.
        return Error::msg("msgpack decode: unexpected end of data");
    } catch (const msgpack::depth_size_overflow&) {
        return Error::msg(fmt::format("msgpack decode: nesting deeper than {} levels",
                                      kMaxMsgpackDepth));
    } catch (const std::exception& e) {
        return Error::msg(fmt::format("msgpack decode: {}", e.what()));
    }
    const Obj& root = decoded;
    if (root.type != msgpack::type::MAP) return Error::msg("expected msgpack map");
    MapView map(root);
    auto type = required_string(map, "type");
    if (!type) return type.error();
    return decode_typed(*type, map);
}

Status validate_metric_name(std::string_view name) {
    if (name.empty()) return Error::msg("metric name is empty");
    if (name.size() > 256) return Error::msg("metric name exceeds 256 characters");
    if (name.find_first_of(std::string_view("\0\t\n\r", 4)) != std::string_view::npos)
        return Error::msg("metric name contains control characters: " + quote_debug(name));
    return ok_status();
}

Status validate_metric_names(const std::vector<std::string>& names) {
    for (const auto& name : names)
        if (auto ok = validate_metric_name(name); !ok) return ok;
    return ok_status();
}

std::optional<Json> msgpack_value_to_json(const Obj& o) {
    switch (o.type) {
        case msgpack::type::NIL: return Json();
        case msgpack::type::BOOLEAN: return Json(o.via.boolean);
        case msgpack::type::POSITIVE_INTEGER: return Json(o.via.u64);
        case msgpack::type::NEGATIVE_INTEGER: return Json(o.via.i64);
        case msgpack::type::FLOAT32:
        case msgpack::type::FLOAT64:
            if (!std::isfinite(o.via.f64)) return Json();
            return Json(o.via.f64);
        case msgpack::type::STR:
            if (!is_string(o)) return Json("");
            return Json(std::string(as_view(o)));
        case msgpack::type::ARRAY: {
            Json out = Json::array();
            for (std::uint32_t i = 0; i < o.via.array.size; ++i)
                if (auto v = msgpack_value_to_json(o.via.array.ptr[i])) out.push_back(std::move(*v));
            return out;
        }
        case msgpack::type::MAP: {
            Json out = Json::object();
            for (std::uint32_t i = 0; i < o.via.map.size; ++i) {
                const auto& kv = o.via.map.ptr[i];
                if (!is_string(kv.key)) continue;
                auto v = msgpack_value_to_json(kv.val);
                if (!v) continue;
                // A repeated key keeps its first position and takes the last value.
                out[std::string(as_view(kv.key))] = std::move(*v);
            }
            return out;
        }
        default: return std::nullopt;  // binary, extension
    }
}

}  // namespace velmora
