/*
 * Feeds objects with repeated keys through each way of building a Json and compares the compact
 * text with what the rule demands: a key stays where it first stood and holds the value given
 * last. Member lists of different lengths are used because short objects are scanned and long ones
 * indexed, and both must give the same answer. JSON text, member lists and msgpack maps are each
 * covered, and the last test turns the writer's output back into a tree to show that order and
 * bytes survive.
 */
#include "json/json_object.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <msgpack.hpp>

#include "json/json_parse.hpp"
#include "json/json_read.hpp"
#include "socket/sdk_message.hpp"

namespace velmora {
namespace {

// An object of `count` members "k0".."k<count-1>" with value i, then
// `repeats` given again with the value -i: for the objects large enough to
// be indexed rather than scanned.
std::string numbered(int count, const std::vector<int>& repeats) {
    // The repeats are appended after all the first occurrences, so numbered(3, {1}) gives
    // {"k0":0,"k1":1,"k2":2,"k1":-1}. Key 0 makes a poor repeat, since -0 prints as 0 and the
    // replacement would not show.
    std::string text = "{";
    for (int i = 0; i < count; ++i) text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
    for (int i : repeats) text += ",\"k" + std::to_string(i) + "\":" + std::to_string(-i);
    return text + "}";
}

// Every member has the same key and the values run from 1 to `times`, so the text holds `times`
// members but the object read from it holds one, whose value is `times`.
std::string repeated_key(int times) {
    std::string text = "{";
    for (int i = 1; i <= times; ++i) text += (i > 1 ? ",\"a\":" : "\"a\":") + std::to_string(i);
    return text + "}";
}

struct RepeatCase {
    const char* name;
    std::string text;
    std::string expected;  // compact
};

std::vector<RepeatCase> repeat_cases() {
    return {
        {"none", R"({"b":1,"a":2})", R"({"b":1,"a":2})"},
        {"empty", "{}", "{}"},
        {"small", R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},
        {"thrice", R"({"a":1,"b":2,"a":3,"c":4,"a":5})", R"({"a":5,"b":2,"c":4})"},
        {"nested values keep their own rule",
         R"({"x":{"k":1,"j":2,"k":{"z":[1,{"q":1,"q":2}]}},"y":[{"p":1,"p":null}]})",
         R"({"x":{"k":{"z":[1,{"q":2}]},"j":2},"y":[{"p":null}]})"},
        {"a repeat's whole value replaces the first", R"({"x":{"m":1,"n":2},"x":{"m":3}})", R"({"x":{"m":3}})"},
        {"indexed", numbered(40, {5, 30, 5}), [] {
             // Keys 5 and 30 turn negative in place, not at the end. Key 5 is repeated twice, so a
             // third occurrence is also met on the long path.
             std::string out = "{";
             for (int i = 0; i < 40; ++i)
                 out += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i == 5 || i == 30 ? -i : i);
             return out + "}";
         }()},
        {"indexed, one key only", repeated_key(40), R"({"a":40})"},
        {"at the edge of the scan", repeated_key(16), R"({"a":16})"},
        {"past the edge of the scan", repeated_key(17), R"({"a":17})"},
    };
}

TEST(JsonObject, AKeyGivenTwiceKeepsItsFirstPlaceAndTakesTheLastValueInEveryReader) {
    for (const RepeatCase& c : repeat_cases()) {
        SCOPED_TRACE(c.name);
        auto read = parse_json(c.text);
        ASSERT_TRUE(read.ok()) << read.error().display();
        // The capped reader below must agree with this one on the same input, so a case fails if
        // either departs from the rule.
        EXPECT_EQ(json_compact(*read), c.expected);
        EXPECT_EQ(json_compact(parse_capped_json(c.text)), c.expected);
    }
}

TEST(JsonObject, BuildsFromMembersAsTheReadersDo) {
    JsonMembers members;
    // Keys wrap at 25, so i = 25 to 39 give k0 to k14 a second time: k3 first gets 3, then 28,
    // while k15 to k24 keep their only value.
    for (int i = 0; i < 40; ++i) members.emplace_back("k" + std::to_string(i % 25), Json(i));
    members.emplace_back("nested", json_object_of({{"b", Json(1)}, {"a", Json(2)}, {"b", Json(3)}}));
    const Json built = json_object_of(std::move(members));
    std::string expected = "{";
    for (int i = 0; i < 25; ++i)
        expected += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i < 15 ? i + 25 : i);
    expected += R"(,"nested":{"b":3,"a":2}})";
    EXPECT_EQ(json_compact(built), expected);
    // Looked up as any object is.
    EXPECT_EQ(built.at("k3"), Json(28));
    // The 25 distinct numbered keys plus "nested"; the 15 repeats add nothing to the size.
    EXPECT_EQ(built.size(), 26u);
}

// The SDK's maps: string keys only, a key given twice as in a JSON text.
TEST(JsonObject, SdkMapsKeepTheSameRule) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, int>> members;
        std::string expected;
    };
    // The indexed case starts empty because its members and its expected text are built together
    // in the loop below.
    std::vector<Case> cases = {
        {"small", {{"a", 1}, {"b", 2}, {"a", 3}}, R"({"a":3,"b":2})"},
        {"indexed", {}, ""},
    };
    std::string indexed = "{";
    for (int i = 0; i < 30; ++i) {
        cases[1].members.emplace_back("k" + std::to_string(i), i);
        indexed += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i == 7 ? 99 : i);
    }
    cases[1].members.emplace_back("k7", 99);
    cases[1].expected = indexed + "}";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        msgpack::sbuffer buffer;
        msgpack::packer<msgpack::sbuffer> pack(buffer);
        // The map header counts the repeats as well, 31 for the indexed case, since it must equal
        // the number of pairs that follow.
        pack.pack_map(static_cast<std::uint32_t>(c.members.size()));
        for (const auto& [key, value] : c.members) {
            pack.pack(key);
            pack.pack(value);
        }
        const msgpack::object_handle handle = msgpack::unpack(buffer.data(), buffer.size());
        const std::optional<Json> read = msgpack_value_to_json(handle.get());
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(json_compact(*read), c.expected);
    }
}

// What the writer made reads back into a tree that writes the same bytes,
// compact and pretty, the order of every object kept.
TEST(JsonObject, WrittenTextReadsBackByteForByte) {
    std::string wide = "{";
    // 7919 and 1000 share no factor, so the 1000 keys are all different and come out of numeric
    // order: 0, 919, 838 and so on. A reader that sorted keys would fail, and a duplicate key
    // would shorten the text.
    for (int i = 0; i < 1000; ++i)
        wide += (i ? ",\"" : "\"") + std::to_string((i * 7919) % 1000) + "\":{\"v\":" + std::to_string(i) + "}";
    wide += "}";
    const std::vector<std::string> texts = {
        R"({"z":1,"a":{"y":[1,2.5,-3,1.5e-7,"é\n"],"b":null,"a":true},"m":{}})",
        R"([{"b":1,"a":2},{"a":3,"b":4},[],{}])",
        R"({"config":{"lr":0.001,"layers":[64,32],"name":"r\"un"},"metric_definitions":null})",
        wide,
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text.substr(0, 60));
        const Json read = parse_capped_json(text);
        EXPECT_EQ(json_compact(read), text);
        const std::string pretty = json_pretty(read);
        // No pretty text is spelled out here; printing, reading and printing again must give the
        // same string.
        EXPECT_EQ(json_pretty(parse_capped_json(pretty)), pretty);
    }
}

}  // namespace
}  // namespace velmora
