#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "common/json_write.hpp"

namespace velmora {
namespace {

TEST(JsonFloat, ShortestRoundTripInTheSystemLayout) {
    struct Case { double v; const char* want; };
    const Case cases[] = {
        {1.0, "1.0"},        {0.1, "0.1"},          {-0.0, "-0.0"},
        {0.0, "0.0"},        {1e16, "1e16"},        {1.5e-7, "1.5e-7"},
        {1e15, "1000000000000000.0"},               {123.456, "123.456"},
        {0.00001, "0.00001"}, {0.000001, "1e-6"},   {-2.5e20, "-2.5e20"},
        {1.2345678901234567e16, "1.2345678901234568e16"},
        {std::nan(""), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
        {5e-324, "5e-324"},  {1.7976931348623157e308, "1.7976931348623157e308"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_json_float(c.v), c.want) << c.v;
}

TEST(JsonWriter, KeepsMemberOrderAndIndentsTwoSpaces) {
    Json j = Json::object();
    j["z"] = 1;
    j["a"] = Json::array({1.0, "x\"y\n", nullptr, Json::object(), Json::array()});
    EXPECT_EQ(json_compact(j), R"({"z":1,"a":[1.0,"x\"y\n",null,{},[]]})");
    EXPECT_EQ(json_pretty(j),
              "{\n  \"z\": 1,\n  \"a\": [\n    1.0,\n    \"x\\\"y\\n\",\n    null,\n    {},\n    []\n  ]\n}");
}

TEST(JsonWriter, EscapesControlsAndReplacesInvalidUtf8) {
    std::string out;
    append_json_string(out, std::string("\x01\x1f/caf\xc3\xa9\xff", 9));
    EXPECT_EQ(out, "\"\\u0001\\u001f/caf\xc3\xa9\xef\xbf\xbd\"");
}

}  // namespace
}  // namespace velmora
