#include "socket/sdk_message.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "socket/msgpack_builder.hpp"

namespace velmora {
namespace {

using testing::Pack;

std::string decode_error(const std::string& payload) {
    auto r = decode_sdk_message(payload);
    EXPECT_FALSE(r.ok());
    return r.ok() ? "" : r.error().display();
}

template <class T>
T decode_as(const std::string& payload) {
    auto r = decode_sdk_message(payload);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().display());
    return std::get<T>(*r);
}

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
    EXPECT_EQ(e.rfind("msgpack decode: ", 0), 0u) << e;
}

TEST(SdkMessage, NestingDepthIsLimited) {
    auto nested = [](int levels) {
        Pack p;
        p.map(2).str("type").str("config").str("data");
        for (int i = 0; i < levels; ++i) p.array(1);
        p.nil();
        return p.bytes();
    };
    EXPECT_TRUE(decode_sdk_message(nested(1000)).ok());
    auto e = decode_error(nested(1100));
    EXPECT_EQ(e.rfind("msgpack decode: ", 0), 0u) << e;
}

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

TEST(SdkMessage, JsonConversionDropsBadEntriesAndKeepsFirstPositionLastValue) {
    auto p = Pack().map(2).str("type").str("config").str("data")
                 .map(6).u(1).str("int key").str("b").bin("x").str("nan").f64(NAN)
                 .str("a").u(1).str("z").f32(0.5f).str("a").i(-2).bytes();
    auto m = decode_as<ConfigMessage>(p);
    EXPECT_EQ(json_compact(m.data), R"({"nan":null,"a":-2,"z":0.5})");
}

TEST(SdkMessage, InvalidUtf8StringBecomesEmptyInJson) {
    auto p = Pack().map(2).str("type").str("summary").str("data").map(1).str("k").str("\xc3\x28").bytes();
    EXPECT_EQ(json_compact(decode_as<SummaryMessage>(p).data), R"({"k":""})");
}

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
