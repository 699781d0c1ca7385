/*
 * Checks the decoding of SDK messages from MessagePack payloads into the SdkMessage variant. The
 * first tests pin exact results and error texts for hand-built payloads, including wrong types,
 * repeated keys and forged sizes. The later ones run decode_sdk_message beside
 * detail::decode_sdk_message_general on the same bytes and demand the same outcome, so the general
 * decoder serves as the reference for the metric fast path. The last test decodes several frames
 * into one message to show that no state is carried over.
 */
#include "socket/sdk_message.hpp"

#include <cmath>
#include <limits>
#include <algorithm>
#include <functional>
#include <random>

#include <gtest/gtest.h>

#include "socket/msgpack_builder.hpp"

namespace velmora {
namespace {

using testing::Pack;

// Uses EXPECT because a gtest ASSERT can't return from a function with a result. If the payload
// decodes after all, the empty string makes the caller's comparison fail too.
std::string decode_error(const std::string& payload) {
    auto r = decode_sdk_message(payload);
    EXPECT_FALSE(r.ok());
    return r.ok() ? "" : r.error().display();
}

// The payload must hold exactly the type asked for: std::get throws on any other alternative.
template <class T>
T decode_as(const std::string& payload) {
    auto r = decode_sdk_message(payload);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().display());
    return std::get<T>(*r);
}

// The two nil bytes after the map are not part of it and must not cause an error. Integers are
// accepted for "t" and inside "v" and become doubles.
TEST(SdkMessage, MetricsCoerceNumbersAndIgnoreTrailingBytes) {
    auto p = Pack().map(4).str("type").str("m").str("s").u(3).str("t").i(5)
                 .str("v").array(3).u(1).f64(2.5).i(-7).bytes() + "\xc0\xc0";
    auto m = decode_as<MetricsMessage>(p);
    EXPECT_EQ(m.s, 3u);
    EXPECT_EQ(m.t, 5.0);
    EXPECT_EQ(m.v, (std::vector<double>{1.0, 2.5, -7.0}));
    EXPECT_FALSE(m.ns);
}

TEST(SdkMessage, FieldErrorsInCheckingOrder) {
    // A required field of the wrong type is mostly reported as missing, as with a float or
    // negative "s". Where a payload has several faults, the expected text shows which check comes
    // first: the 257-character name that ends in a tab is reported for its length, not for the
    // control character.
    struct Case { std::string payload; std::string error; };
    std::vector<Case> cases = {
        {Pack().map(3).str("type").str("m").str("s").f64(3.0).str("t").u(1).bytes(), "missing field 's'"},
        {Pack().map(3).str("type").str("m").str("s").i(-1).str("t").u(1).bytes(), "missing field 's'"},
        {Pack().map(3).str("type").str("m").str("s").u(1).str("t").str("x").bytes(), "missing field 't'"},
        {Pack().map(4).str("type").str("m").str("s").u(1).str("t").u(1).str("v").array(1).str("x").bytes(), "missing field 'v'"},
        {Pack().array(1).u(1).bytes(), "expected msgpack map"},
        {Pack().map(1).str("s").u(1).bytes(), "missing field 'type'"},
        {Pack().map(1).str("type").u(1).bytes(), "field 'type' is not a string"},
        {Pack().map(1).str("type").str("M").bytes(), "unknown message type: M"},
        {Pack().map(1).str("type").str("stop").bytes(), "missing field 'stop'"},
        {Pack().map(2).str("type").str("stop").str("stop").u(1).bytes(), "field 'stop' must be an object"},
        {Pack().map(2).str("type").str("stop").str("stop").bin("x").bytes(), "missing field 'stop'"},
        {Pack().map(1).str("type").str("media").bytes(), "missing field 'step'"},
        {Pack().map(3).str("type").str("init").str("project").str("p").str("name").u(1).bytes(), "field 'name' is not a string"},
        {Pack().map(4).str("type").str("init").str("project").str("p").str("name").str("n").str("resume").str("Allow").bytes(),
         "field 'resume' must be one of: allow, must, never (got 'Allow')"},
        {Pack().map(4).str("type").str("init").str("project").str("p").str("name").str("n").str("resume").u(1).bytes(),
         "field 'resume' must be a string"},
        {Pack().map(4).str("type").str("init").str("project").str("p").str("name").str("n").str("metric_names").array(2).str("a").str("").bytes(),
         "metric name is empty"},
        {Pack().map(6).str("type").str("histogram").str("s").u(1).str("t").u(1).str("n").str("h")
             .str("bin_edges").array(3).u(0).u(1).u(2).str("counts").array(3).u(1).u(1).u(1).bytes(),
         "bin_edges length (3) must be counts length + 1 (4)"},
        {Pack().map(6).str("type").str("histogram").str("s").u(1).str("t").u(1).str("n").str("h")
             .str("bin_edges").array(2).u(0).u(1).str("counts").array(1).i(-1).bytes(),
         "missing field 'counts'"},
        {Pack().map(2).str("type").str("define_metric").str("name").str(std::string(257, 'a') + "\t").bytes(),
         "metric name exceeds 256 characters"},
        {Pack().map(2).str("type").str("define_metric").str("name").str("a\tb\x01").bytes(),
         "metric name contains control characters: \"a\\tb\\u{1}\""},
        {Pack().map(1).str("type").str("bad\xff").bytes(), "field 'type' is not a string"},
        {"", "msgpack decode: unexpected end of data"},
        {std::string("\xdd\xff\xff\xff\xff", 5), "msgpack decode: unexpected end of data"},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_error(c.payload), c.error);
}

TEST(SdkMessage, ForgedContainerCountsAreRejectedWithoutHugeAllocation) {
    // array32 of 2^32-1 elements announced by five bytes
    auto e = decode_error(Pack().map(2).str("type").str("config").str("data").raw("\xdd\xff\xff\xff\xff").bytes());
    // Only the prefix is compared, since the point is a decode error in place of an attempt to
    // reserve room for the announced elements.
    EXPECT_EQ(e.rfind("msgpack decode: ", 0), 0u) << e;
}

// The two depths lie on either side of the limit of 1024 with some margin, so the test doesn't
// depend on whether the outer map counts as a level.
TEST(SdkMessage, NestingDepthIsLimited) {
    auto nested = [](int levels) {
        Pack p;
        p.map(2).str("type").str("config").str("data");
        for (int i = 0; i < levels; ++i) p.array(1);
        // Fills the innermost array; without it the payload would be truncated and the shallow
        // case would fail as well.
        p.nil();
        return p.bytes();
    };
    EXPECT_TRUE(decode_sdk_message(nested(1000)).ok());
    EXPECT_EQ(decode_error(nested(1100)), "msgpack decode: nesting deeper than 1024 levels");
}

// For a repeated key the first usable value wins: "project" stays "p", while the "metric_names"
// that is no array is passed over for the one that is. The number among the names is dropped.
// "notes" of the wrong type counts as absent, and so does a nil "resume", though an integer
// "resume" is an error.
TEST(SdkMessage, InitDefaultsAndKeyLookupRules) {
    auto p = Pack().map(8).str("type").str("init").str("project").str("p").str("project").str("ignored")
                 .str("name").str("n").str("metric_names").str("not an array")
                 .str("metric_names").array(3).str("a").u(3).str("b")
                 .str("notes").u(1).str("resume").nil().bytes();
    auto m = decode_as<InitMessage>(p);
    EXPECT_EQ(m.project, "p");
    EXPECT_EQ(m.version, 1u);
    EXPECT_EQ(m.metric_names, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(m.tags, Json::object());
    EXPECT_TRUE(m.config.is_null());
    EXPECT_FALSE(m.notes);
    EXPECT_FALSE(m.resume);
    EXPECT_FALSE(m.sys);
}

// Entries with a non-string key or a binary value vanish, and NaN becomes null. The repeated "a"
// keeps its place before "z" but takes the later value, -2, unlike the lookup of message fields,
// where the first usable one wins.
TEST(SdkMessage, JsonConversionDropsBadEntriesAndKeepsFirstPositionLastValue) {
    auto p = Pack().map(2).str("type").str("config").str("data")
                 .map(6).u(1).str("int key").str("b").bin("x").str("nan").f64(NAN)
                 .str("a").u(1).str("z").f32(0.5f).str("a").i(-2).bytes();
    auto m = decode_as<ConfigMessage>(p);
    EXPECT_EQ(json_compact(m.data), R"({"nan":null,"a":-2,"z":0.5})");
}

// 0xc3 opens a two-byte UTF-8 sequence and 0x28 can't continue it. The key survives; only its
// value is emptied.
TEST(SdkMessage, InvalidUtf8StringBecomesEmptyInJson) {
    auto p = Pack().map(2).str("type").str("summary").str("data").map(1).str("k").str("\xc3\x28").bytes();
    EXPECT_EQ(json_compact(decode_as<SummaryMessage>(p).data), R"({"k":""})");
}

// The bare number is no file entry and is skipped, which leaves two of three. The later
// "sample_rate" wins here and is cut to its low 32 bits: 2^32 + 7 gives 7. A path that isn't a
// string becomes empty without losing the entry.
TEST(SdkMessage, MediaFilesAndSampleRate) {
    auto p = Pack().map(3).str("type").str("media").str("step").u(4).str("files")
                 .array(3).u(1)
                 .map(3).str("path").str("a.wav").str("sample_rate").u(1).str("sample_rate").u((1ull << 32) + 7)
                 .map(1).str("path").u(1).bytes();
    auto m = decode_as<MediaMessage>(p);
    ASSERT_EQ(m.files.size(), 2u);
    EXPECT_EQ(m.files[0].path, "a.wav");
    EXPECT_EQ(m.files[0].sample_rate, 7u);
    EXPECT_EQ(m.files[1].path, "");
    EXPECT_FALSE(m.files[1].sample_rate);
}

TEST(SdkMessage, MetricNameBoundary) {
    EXPECT_TRUE(validate_metric_name(std::string(256, 'x')).ok());
    EXPECT_EQ(validate_metric_name(std::string(257, 'x')).error().display(), "metric name exceeds 256 characters");
    // The length argument keeps the NUL inside the name, and the error text shows it escaped.
    EXPECT_EQ(validate_metric_name(std::string("a\0b", 3)).error().display(),
              "metric name contains control characters: \"a\\0b\"");
}

TEST(SdkMessage, WalLoggedTypes) {
    EXPECT_TRUE(is_wal_logged(SdkMessage(InitMessage{})));
    EXPECT_TRUE(is_wal_logged(SdkMessage(MetricsMessage{})));
    EXPECT_TRUE(is_wal_logged(SdkMessage(UpdateMessage{})));
    EXPECT_FALSE(is_wal_logged(SdkMessage(StopMessage{})));
    EXPECT_FALSE(is_wal_logged(SdkMessage(ConfigMessage{})));
    EXPECT_EQ(sdk_message_type(SdkMessage(HistogramMessage{})), "histogram");
}

}  // namespace
}  // namespace velmora

namespace velmora {
namespace {

// The fast path for metric frames must agree with the general decoder on
// every payload: random maps of the keys it looks at, values of every kind,
// repeated keys and truncations.
TEST(SdkMessage, MetricFastPathAgreesWithTheGeneralDecoder) {
    // The fixed seed makes a run repeatable with the same standard library, so the round number
    // printed on failure leads back to the payload.
    std::mt19937 rng(12345);
    auto pick = [&](int n) { return int(rng() % unsigned(n)); };
    // Writes one value of a random kind, valid or not for the key before it. None of them is NaN,
    // which would never compare equal in the checks below.
    auto value = [&](testing::Pack& p) {
        switch (pick(12)) {
            case 0: p.u(rng() % 300); break;
            case 1: p.u(rng()); break;
            // The extra -1 rules out zero, so this gives -1 to -1000.
            case 2: p.i(-std::int64_t(rng() % 1000) - 1); break;
            case 3: p.f64(double(rng() % 1000) / 7.0); break;
            case 4: p.f32(1.5f); break;
            case 5: p.str("m"); break;
            case 6: p.str("x"); break;
            case 7: p.nil(); break;
            case 8: p.bin("b"); break;
            case 9: {
                int n = pick(4);
                p.array(std::uint32_t(n));
                for (int k = 0; k < n; ++k) {
                    // About one element in six is a string, which makes the array invalid as "v".
                    if (pick(6) == 0) p.str("s");
                    else if (pick(2)) p.f64(k * 0.5);
                    else p.i(k - 2);
                }
                break;
            }
            case 10: p.map(1).str("k").array(1).nil(); break;
            default: p.boolean(true); break;
        }
    };
    // "ns" gets into a payload only through these extra entries. "x" and "vv" are unknown keys,
    // and "vv" begins like "v", so a match on the first letter alone would show up.
    const char* keys[] = {"type", "s", "t", "v", "ns", "x", "vv"};
    // Counts the rounds in which both decoders produced a metric message.
    int fast_hits = 0;
    for (int round = 0; round < 20000; ++round) {
        // A valid metric frame's entries, some of them spoiled, plus extra
        // entries, in random order.
        std::vector<std::function<void(testing::Pack&)>> entries = {
            [&](testing::Pack& q) { q.str("type").str(pick(10) ? "m" : "init"); },
            [&](testing::Pack& q) { q.str("s"); if (pick(5)) q.u(rng() % 100000); else value(q); },
            [&](testing::Pack& q) { q.str("t"); if (pick(5)) q.f64(1.25); else value(q); },
            [&](testing::Pack& q) {
                q.str("v");
                if (pick(5)) { q.array(3).f64(0.5).i(-3).u(7); } else value(q);
            },
        };
        // Up to three extra entries, which may repeat a key from above. One in twenty has an
        // integer as its key.
        for (int extra = pick(4); extra > 0; --extra)
            entries.push_back([&](testing::Pack& q) {
                if (pick(20) == 0) q.u(1); else q.str(keys[pick(7)]);
                value(q);
            });
        // Now and then an entry is removed, so missing fields are tried too.
        if (pick(8) == 0) entries.erase(entries.begin() + pick(int(entries.size())));
        std::shuffle(entries.begin(), entries.end(), rng);
        testing::Pack p;
        // Counted after the removal, so the header matches the entries written. The entries draw
        // their random values only when they are called below, in shuffled order.
        p.map(std::uint32_t(entries.size()));
        for (auto& e : entries) e(p);
        std::string bytes = p.bytes();
        // The new length runs from 0 to the full size, so a cut may also leave nothing or change
        // nothing.
        if (pick(10) == 0) bytes.resize(rng() % (bytes.size() + 1));
        auto a = decode_sdk_message(bytes);
        auto b = detail::decode_sdk_message_general(bytes);
        ASSERT_EQ(a.ok(), b.ok()) << round;
        if (!a.ok()) {
            EXPECT_EQ(a.error().display(), b.error().display()) << round;
            continue;
        }
        // The same alternative on both sides is what makes the std::get on the general result
        // valid.
        ASSERT_EQ(a->index(), b->index());
        if (auto* ma = std::get_if<MetricsMessage>(&*a)) {
            ++fast_hits;
            const auto& mb = std::get<MetricsMessage>(*b);
            EXPECT_EQ(ma->s, mb.s);
            EXPECT_EQ(ma->t, mb.t);
            EXPECT_EQ(ma->v, mb.v);
            EXPECT_EQ(ma->ns, mb.ns);
        }
    }
    // Guards against a generator that yields almost nothing but errors, where the field
    // comparisons would hardly run.
    EXPECT_GT(fast_hits, 200);
}

// Frames laid out as the SDK writes them ("type", "s", "t", "v", "ns" in that
// order) take a shorter road; cut at every byte, and with every form of a
// field, they still decode exactly as the general decoder decodes them.
TEST(SdkMessage, SdkLayoutAgreesWithTheGeneralDecoderAtEveryCut) {
    // "ns" is step + 1, so a mix-up of the two fields would be noticed.
    auto layout = [](std::uint64_t step, int values, bool with_ns) {
        Pack p;
        p.map(with_ns ? 5 : 4).str("type").str("m").str("s").u(step).str("t").f64(1.5).str("v").array(values);
        for (int k = 0; k < values; ++k) p.f64(0.25 * k - 1);
        if (with_ns) p.str("ns").u(step + 1);
        return p.bytes();
    };
    // The steps 7, 200, 70000 and 2^40 are each packed in a different integer width, and 20 values
    // exceed the 15 that a one-byte array header can announce. An empty "v" is included as well.
    std::vector<std::string> payloads = {
        layout(7, 10, true), layout(200, 1, true), layout(70000, 0, true), layout(1ull << 40, 20, true),
        layout(3, 3, false),
        // Forms that leave the layout: the general rules decide.
        Pack().map(5).str("type").str("m").str("s").u(1).str("t").i(5).str("v").array(1).f64(2).str("ns").u(2).bytes(),
        Pack().map(5).str("type").str("m").str("s").u(1).str("t").f64(1).str("v").array(2).f64(2).i(-3).str("ns").u(2).bytes(),
        Pack().map(5).str("type").str("m").str("s").u(1).str("t").f64(1).str("v").array(1).f64(2).str("ns").i(-2).bytes(),
        Pack().map(5).str("type").str("m").str("s").i(-1).str("t").f64(1).str("v").array(1).f64(2).str("ns").u(2).bytes(),
        Pack().map(5).str("type").str("n").str("s").u(1).str("t").f64(1).str("v").array(1).f64(2).str("ns").u(2).bytes(),
    };
    for (const auto& whole : payloads) {
        // The last cut equals the full size, so the whole payload is compared too.
        for (std::size_t cut = 0; cut <= whole.size(); ++cut) {
            std::string bytes = whole.substr(0, cut);
            auto fast = decode_sdk_message(bytes);
            auto general = detail::decode_sdk_message_general(bytes);
            ASSERT_EQ(fast.ok(), general.ok()) << cut;
            if (!fast.ok()) {
                EXPECT_EQ(fast.error().display(), general.error().display()) << cut;
                continue;
            }
            ASSERT_EQ(fast->index(), general->index());
            if (auto* a = std::get_if<MetricsMessage>(&*fast)) {
                const auto& b = std::get<MetricsMessage>(*general);
                EXPECT_EQ(a->s, b.s);
                EXPECT_EQ(a->t, b.t);
                EXPECT_EQ(a->v, b.v);
                EXPECT_EQ(a->ns, b.ns);
            }
        }
    }
}

// A message decoded into one that held an earlier frame keeps nothing of it.
TEST(SdkMessage, DecodingIntoAReusedMessageLeavesNothingOfTheLastFrame) {
    // Starts as another type, so the first decode also has to switch the alternative.
    SdkMessage m{HeartbeatMessage{}};
    auto metrics = [](std::uint64_t s, std::vector<double> v, std::optional<std::uint64_t> ns) {
        Pack p;
        p.map(ns ? 5 : 4).str("type").str("m").str("s").u(s).str("t").f64(2.5).str("v").array(std::uint32_t(v.size()));
        for (double x : v) p.f64(x);
        if (ns) p.str("ns").u(*ns);
        return p.bytes();
    };
    // The first frame has more values than the second and an "ns" the second lacks, so anything
    // left behind would show in "v" or "ns".
    ASSERT_TRUE(decode_sdk_message_into(metrics(1, {1, 2, 3, 4}, 9), m).ok());
    ASSERT_TRUE(decode_sdk_message_into(metrics(2, {5}, std::nullopt), m).ok());
    // Refers into m: later decodes overwrite it, and it dangles once m holds another type.
    auto& second = std::get<MetricsMessage>(m);
    EXPECT_EQ(second.s, 2u);
    EXPECT_EQ(second.v, std::vector<double>{5});
    EXPECT_FALSE(second.ns);
    // The same through the key-by-key road (keys in another order).
    auto shuffled = Pack().map(4).str("v").array(2).f64(7).u(8).str("t").f64(1).str("s").u(3).str("type").str("m").bytes();
    // Fills m again with three values and an "ns", so that the shuffled frame has something to
    // clear.
    ASSERT_TRUE(decode_sdk_message_into(metrics(1, {1, 2, 3}, 4), m).ok());
    ASSERT_TRUE(decode_sdk_message_into(shuffled, m).ok());
    EXPECT_EQ(std::get<MetricsMessage>(m).v, (std::vector<double>{7, 8}));
    EXPECT_FALSE(std::get<MetricsMessage>(m).ns);
    // Another type replaces it; an error says so.
    ASSERT_TRUE(decode_sdk_message_into(Pack().map(1).str("type").str("heartbeat").bytes(), m).ok());
    EXPECT_TRUE(std::holds_alternative<HeartbeatMessage>(m));
    // Only the returned error is checked; what m holds after a failed decode is not pinned down
    // here.
    auto bad = decode_sdk_message_into(Pack().map(1).str("type").str("m").bytes(), m);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().display(), "missing field 's'");
}

}  // namespace
}  // namespace velmora
