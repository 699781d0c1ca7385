#include "socket/sdk_message.hpp"

#include <cmath>
#include <cstring>

#include <fmt/format.h>
#include <msgpack.hpp>

#include "basics/text.hpp"
#include "json/json_object.hpp"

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


// The hot path: a metric frame ("m") read straight from its bytes, without
// building the codec's object tree, into a message whose values keep their
// room from one frame to the next. It only ever accepts a payload that the
// general decoder below would decode to the same message; anything unusual
// (another type, a malformed or deeply nested value, a field that fails its
// rule) makes it decline, and the general decoder decides, with its errors.
// A big-endian integer of 1, 2, 4 or 8 bytes that are known to be there.
std::uint64_t load_be(const unsigned char* p, int width) {
    switch (width) {
        case 1: return p[0];
        case 2: { std::uint16_t v; std::memcpy(&v, p, 2); return __builtin_bswap16(v); }
        case 4: { std::uint32_t v; std::memcpy(&v, p, 4); return __builtin_bswap32(v); }
        default: { std::uint64_t v; std::memcpy(&v, p, 8); return __builtin_bswap64(v); }
    }
}

class FastReader {
public:
    explicit FastReader(std::string_view b) : p_(reinterpret_cast<const unsigned char*>(b.data())), end_(p_ + b.size()) {}

    const unsigned char* pos() const { return p_; }
    std::size_t remaining() const { return std::size_t(end_ - p_); }
    void seek(const unsigned char* p) { p_ = p; }

    bool read_be(std::uint64_t& v, int width) {
        if (end_ - p_ < width) return false;
        v = load_be(p_, width);
        p_ += width;
        return true;
    }
    bool map_header(std::uint64_t& n) {
        if (p_ == end_) return false;
        unsigned char b = *p_++;
        if ((b & 0xf0) == 0x80) { n = b & 0x0f; return true; }
        if (b == 0xde) return read_be(n, 2);
        if (b == 0xdf) return read_be(n, 4);
        return false;
    }
    bool array_header(std::uint64_t& n) {
        if (p_ == end_) return false;
        unsigned char b = *p_++;
        if ((b & 0xf0) == 0x90) { n = b & 0x0f; return true; }
        if (b == 0xdc) return read_be(n, 2);
        if (b == 0xdd) return read_be(n, 4);
        return false;
    }
    // A string at the current position, if there is one.
    bool str(std::string_view& out) {
        if (p_ == end_) return false;
        unsigned char b = *p_;
        std::uint64_t n;
        const unsigned char* save = p_++;
        if ((b & 0xe0) == 0xa0) n = b & 0x1f;
        else if (b == 0xd9) { if (!read_be(n, 1)) { p_ = save; return false; } }
        else if (b == 0xda) { if (!read_be(n, 2)) { p_ = save; return false; } }
        else if (b == 0xdb) { if (!read_be(n, 4)) { p_ = save; return false; } }
        else { p_ = save; return false; }
        // A string cut short leaves the position on its marker, so that no
        // caller steps over its bytes as if they were other values.
        if (std::uint64_t(end_ - p_) < n) { p_ = save; return false; }
        out = std::string_view(reinterpret_cast<const char*>(p_), n);
        p_ += n;
        return true;
    }
    // Integers and floats as the field readers see them. A value that is
    // not a number (or is cut short) leaves the position where it was.
    enum class Num { None, Unsigned, Signed, Float };
    [[gnu::always_inline]] Num number(std::uint64_t& u, std::int64_t& i, double& d) {
        // The two forms the SDK sends, float64 values and small counts,
        // without a call.
        if (end_ - p_ >= 9 && *p_ == 0xcb) {
            std::uint64_t bits = load_be(p_ + 1, 8);
            std::memcpy(&d, &bits, 8);
            p_ += 9;
            return Num::Float;
        }
        if (p_ != end_ && *p_ <= 0x7f) {
            u = *p_++;
            return Num::Unsigned;
        }
        return other_number(u, i, d);
    }
    // `count` numbers into `out`, false at the first value that is not one.
    // Runs of float64, what the SDK sends, are read with the position held
    // in a register.
    bool numbers(double* out, std::uint64_t count) {
        const unsigned char* p = p_;
        for (std::uint64_t k = 0; k < count; ++k) {
            if (end_ - p >= 9 && *p == 0xcb) {
                std::uint64_t bits = load_be(p + 1, 8);
                std::memcpy(&out[k], &bits, 8);
                p += 9;
                continue;
            }
            p_ = p;
            std::uint64_t u;
            std::int64_t i;
            double d;
            switch (number(u, i, d)) {
                case Num::Float: out[k] = d; break;
                case Num::Unsigned: out[k] = double(u); break;
                case Num::Signed: out[k] = double(i); break;
                default: return false;
            }
            p = p_;
        }
        p_ = p;
        return true;
    }
    // Steps over one well-formed value; false on anything the fast path
    // leaves to the general decoder.
    bool skip(int depth = 0) {
        if (p_ == end_ || depth > 64) return false;
        unsigned char b = *p_;
        std::uint64_t n, u;
        std::int64_t i;
        double d;
        std::string_view sv;
        if (number(u, i, d) != Num::None || str(sv)) return true;
        if (b == 0xc0 || b == 0xc2 || b == 0xc3) { ++p_; return true; }
        const unsigned char* save = p_;
        if (array_header(n)) {
            for (std::uint64_t k = 0; k < n; ++k) if (!skip(depth + 1)) return false;
            return true;
        }
        p_ = save;
        if (map_header(n)) {
            for (std::uint64_t k = 0; k < 2 * n; ++k) if (!skip(depth + 1)) return false;
            return true;
        }
        return false;  // binary, extension, reserved: the general decoder's business
    }

private:
    template <class S>
    static Num signed_value(S s, std::uint64_t& u, std::int64_t& i) {
        if (s >= 0) { u = std::uint64_t(s); return Num::Unsigned; }
        i = s;
        return Num::Signed;
    }
    // Every other number form; number() has taken positive fixints and
    // whole float64 values already.
    [[gnu::noinline]] Num other_number(std::uint64_t& u, std::int64_t& i, double& d) {
        if (p_ == end_) return Num::None;
        unsigned char b = *p_;
        std::uint64_t v;
        if (b >= 0xe0) { ++p_; i = std::int8_t(b); return Num::Signed; }
        const unsigned char* save = p_++;
        switch (b) {
            case 0xcc: if (read_be(v, 1)) { u = v; return Num::Unsigned; } break;
            case 0xcd: if (read_be(v, 2)) { u = v; return Num::Unsigned; } break;
            case 0xce: if (read_be(v, 4)) { u = v; return Num::Unsigned; } break;
            case 0xcf: if (read_be(v, 8)) { u = v; return Num::Unsigned; } break;
            case 0xd0: if (read_be(v, 1)) return signed_value(std::int8_t(v), u, i); break;
            case 0xd1: if (read_be(v, 2)) return signed_value(std::int16_t(v), u, i); break;
            case 0xd2: if (read_be(v, 4)) return signed_value(std::int32_t(v), u, i); break;
            case 0xd3: if (read_be(v, 8)) return signed_value(std::int64_t(v), u, i); break;
            case 0xca: if (read_be(v, 4)) { float f; std::uint32_t w = std::uint32_t(v); std::memcpy(&f, &w, 4); d = f; return Num::Float; } break;
            default: break;
        }
        p_ = save;
        return Num::None;
    }

    const unsigned char* p_;
    const unsigned char* end_;
};

// The layout the SDK writes, its keys in the order the message lists them:
// {"type": "m", "s": count, "t": float64, "v": [float64, ...], "ns": count},
// "ns" possibly left out. Each key occurs once, so no rule about repeated
// keys comes into play, and the fields are read with no search for keys.
// Any other layout (or form of a value) declines, for the loop below.
bool decode_metrics_layout(std::string_view payload, MetricsMessage& m) {
    const auto* p = reinterpret_cast<const unsigned char*>(payload.data());
    const auto* const end = p + payload.size();
    auto have = [&](std::uint64_t n) { return std::uint64_t(end - p) >= n; };
    // A key of 2 or 3 bytes (its fixstr marker and its bytes), compared as
    // one word built in registers: a call to memcmp per key, or a word
    // pieced together in memory, would cost more than the rest of the frame.
    auto key = [&](std::uint32_t word, int n) {
        if (!have(n)) return false;
        std::uint32_t got = std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8;
        if (n == 3) got |= std::uint32_t(p[2]) << 16;
        if (got != word) return false;
        p += n;
        return true;
    };
    // The bytes of a short key as the word `key` reads (little-endian load).
    constexpr auto word = [](std::string_view k) {
        std::uint32_t w = 0xa0u | std::uint32_t(k.size());
        for (std::size_t i = 0; i < k.size(); ++i) w |= std::uint32_t(static_cast<unsigned char>(k[i])) << (8 * (i + 1));
        return w;
    };
    auto count = [&](std::uint64_t& out) {
        if (!have(1)) return false;
        const unsigned char b = *p;
        if (b <= 0x7f) {
            out = b;
            ++p;
            return true;
        }
        if (b < 0xcc || b > 0xcf) return false;
        const int width = 1 << (b - 0xcc);
        if (!have(1 + width)) return false;
        out = load_be(p + 1, width);
        p += 1 + width;
        return true;
    };
    if (!have(1) || (*p != 0x84 && *p != 0x85)) return false;
    const bool with_ns = *p++ == 0x85;
    // {"type": "m", "s": as the first 9 bytes.
    static constexpr char kHead[] = "\xa4type\xa1m\xa1s";
    std::uint64_t head;
    if (!have(9)) return false;
    std::memcpy(&head, p, 8);
    std::uint64_t want_head;
    std::memcpy(&want_head, kHead, 8);
    if (head != want_head || p[8] != 's') return false;
    p += 9;
    if (!count(m.s) || !key(word("t") | 0xcb0000u, 3) || !have(8)) return false;
    std::uint64_t bits = load_be(p, 8);
    std::memcpy(&m.t, &bits, 8);
    p += 8;
    if (!key(word("v"), 2)) return false;
    std::uint64_t n;
    if (have(1) && (*p & 0xf0) == 0x90) {
        n = *p & 0x0f;
        p += 1;
    } else if (have(3) && *p == 0xdc) {
        n = load_be(p + 1, 2);
        p += 3;
    } else {
        return false;
    }
    if (!have(9 * n)) return false;
    m.v.resize(n);
    double* out = m.v.data();
    for (std::uint64_t k = 0; k < n; ++k, p += 9) {
        if (*p != 0xcb) return false;
        bits = load_be(p + 1, 8);
        std::memcpy(out + k, &bits, 8);
    }
    m.ns.reset();
    if (with_ns) {
        std::uint64_t ns;
        if (!key(word("ns"), 3) || !count(ns)) return false;
        m.ns = ns;
    }
    return true;
}

// Each field is read where it stands, in one pass. Only the first entry of
// a key counts (the first "v" that is an array), as in the general decoder;
// the moment the payload cannot be the message the general decoder would
// make, the fast path declines.
bool decode_metrics_fast(std::string_view payload, MetricsMessage& m) {
    if (decode_metrics_layout(payload, m)) return true;
    FastReader r(payload);
    std::uint64_t entries;
    if (!r.map_header(entries)) return false;
    bool have_type = false, have_s = false, have_t = false, have_v = false, have_ns = false;
    m.ns.reset();
    std::uint64_t u;
    std::int64_t i;
    double d;
    using Num = FastReader::Num;
    for (std::uint64_t e = 0; e < entries; ++e) {
        std::string_view key;
        if (!r.str(key)) {
            if (!r.skip() || !r.skip()) return false;
            continue;
        }
        if (key == "v" && !have_v) {
            const unsigned char* value = r.pos();
            std::uint64_t count;
            if (r.array_header(count)) {
                // Each value takes at least a byte: a forged count must not
                // make room for more than the payload can hold.
                if (count > r.remaining()) return false;
                have_v = true;
                m.v.resize(count);
                if (!r.numbers(m.v.data(), count)) return false;
                continue;
            }
            r.seek(value);  // not an array: a later "v" may be
        } else if (key == "s" && !have_s) {
            have_s = true;
            if (r.number(u, i, d) != Num::Unsigned) return false;
            m.s = u;
            continue;
        } else if (key == "t" && !have_t) {
            have_t = true;
            switch (r.number(u, i, d)) {
                case Num::Float: m.t = d; break;
                case Num::Unsigned: m.t = double(u); break;
                case Num::Signed: m.t = double(i); break;
                default: return false;
            }
            continue;
        } else if (key == "type" && !have_type) {
            have_type = true;
            std::string_view type;
            if (!r.str(type) || type != "m") return false;
            continue;
        } else if (key == "ns" && !have_ns) {
            have_ns = true;
            // Anything but a count leaves the field out, as in the general
            // decoder; the value must still be well formed.
            const unsigned char* value = r.pos();
            if (r.number(u, i, d) == Num::Unsigned) {
                m.ns = u;
                continue;
            }
            r.seek(value);
        }
        if (!r.skip()) return false;
    }
    return have_type && have_s && have_t && have_v;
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
    MetricsMessage m;
    if (decode_metrics_fast(payload, m)) return SdkMessage(std::move(m));
    return detail::decode_sdk_message_general(payload);
}

Status decode_sdk_message_into(std::string_view payload, SdkMessage& out) {
    if (auto* metrics = std::get_if<MetricsMessage>(&out)) {
        if (decode_metrics_fast(payload, *metrics)) return ok_status();
    } else if (MetricsMessage m; decode_metrics_fast(payload, m)) {
        out = std::move(m);
        return ok_status();
    }
    auto message = detail::decode_sdk_message_general(payload);
    if (!message) return message.error();
    out = std::move(*message);
    return ok_status();
}

Result<SdkMessage> detail::decode_sdk_message_general(std::string_view payload) {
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
    } catch (const msgpack::depth_size_overflow&) {
        return Error::msg(fmt::format("msgpack decode: nesting deeper than {} levels",
                                      kMaxMsgpackDepth));
    } catch (const msgpack::size_overflow&) {
        // The limits equal the payload length: a count or length beyond them
        // announces more data than the payload holds.
        return Error::msg("msgpack decode: unexpected end of data");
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
            JsonMembers members;
            members.reserve(o.via.map.size);
            for (std::uint32_t i = 0; i < o.via.map.size; ++i) {
                const auto& kv = o.via.map.ptr[i];
                if (!is_string(kv.key)) continue;
                auto v = msgpack_value_to_json(kv.val);
                if (!v) continue;
                members.emplace_back(std::string(as_view(kv.key)), std::move(*v));
            }
            return json_object_of(std::move(members));
        }
        default: return std::nullopt;  // binary, extension
    }
}

}  // namespace velmora
