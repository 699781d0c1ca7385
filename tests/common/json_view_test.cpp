// A reply read in place prints what the library's tree of it prints, byte
// for byte, and takes and refuses what parse_json does.
#include "json/json_view.hpp"

#include <algorithm>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "json/json_read.hpp"
#include "json/json_write.hpp"

namespace velmora {
namespace {

std::string nested(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// Objects of a few members each, the last one holding the next level.
std::string nested_objects(int levels) {
    std::string text;
    for (int i = 1; i < levels; ++i) text += R"({"a":1,"b":[],"a":2,"c":)";
    text += "{}";
    return text + std::string(static_cast<std::size_t>(levels - 1), '}');
}

std::string wide_object(int n, std::initializer_list<std::string_view> again);

TEST(JsonView, PrintsWhatTheTreePrints) {
    const std::string cases[] = {
        "0", "-0", "1.0", "1E2", "1e308", "-1.7976931348623157e308", "0.1e-3", "12345678901234567890", "18446744073709551616",
        "-9223372036854775808", "-9223372036854775809", "123456789012345678901234567890", "5e-324", "1.5", "-0.0",
        "true", "false", "null", R"("")", R"("plain")", R"("\u00e9\ud83d\ude00\n\t\"\\\/\u0000\u001f\u007f")",
        "\"\xc3\xa9\xe2\x80\x8b\"", R"("\u200b\u202e\ufeff")", "[]", "{}", " [ 1 , [ ] , { } ] ",
        "\xef\xbb\xbf{\"a\":1}", R"({"a":1,"b":2,"a":3})", R"({"a":{"x":1},"b":[],"a":{"y":2},"c":null})",
        R"({"\u0061":1,"a":2})", R"({"k":{"k":{"k":[1,{"k":"v","k":"w"}]}}})", R"([0,0,0])", R"([[],[],[]])",
        R"([{},{},{}])", R"({"data":[{"name":"p","id":-1.25e-7}],"has_more":true})", nested(2048),
        wide_object(12, {"k11", "k\\u0030"}), nested_objects(2048),
        // Floats whose text is read from a copy on the stack, and past it.
        "3." + std::string(61, '1'), "3." + std::string(62, '1'), "-1." + std::string(200, '0') + "1e-5",
    };
    for (const std::string& text : cases) {
        const Json tree = parse_json(text).value();
        auto view = JsonView::parse(text);
        ASSERT_TRUE(view) << text;
        EXPECT_EQ(view->root().dump(2), json_pretty(tree)) << text;
        EXPECT_EQ(view->root().dump(0), json_compact(tree)) << text;
        std::string streamed;
        ASSERT_TRUE(view->root().write_chunks(2, [&](std::string_view piece) {
            streamed += piece;
            return ok_status();
        }));
        EXPECT_EQ(streamed, json_pretty(tree)) << text;
    }
}

TEST(JsonView, RefusesWhatParseJsonRefusesInItsWords) {
    const std::string cases[] = {"", "[", "[1,]", "{\"a\"}", "01", "1 2", "\"\\x\"", "\"\xff\"", "\"\\ud800\"",
                                 "1e400", "[-1e400]", "{\"a\":1e999}", "{\"a\":1,}", "{\"a\" 1}", "{1:2}", "[1}",
                                 "tru", "nul", "-", "1.", "1e+", "\"\\u12\"", "\"\\ud83d\\u0041\"", "\"\x01\"",
                                 "\xef\xbb[]", "[1] [2]", "{} x", "\"abc", "\"\xc3\"", "\"\xed\xa0\x80\"",
                                 std::string("\0", 1), std::string("[\0]", 3), std::string("[1] x\0", 6),
                                 std::string("[1] \0 not read", 15), std::string("7\0", 2),
                                 nested(2049), "[" + nested(2048) + "]"};
    for (const std::string& text : cases) {
        auto tree = parse_json(text);
        ASSERT_FALSE(tree) << text;
        auto view = JsonView::parse(text);
        ASSERT_FALSE(view) << text;
        EXPECT_EQ(view.error().display(), tree.error().display()) << text;
    }
}

// A long string, as a value or a name, goes to `emit` in pieces of about a
// chunk, escaping included, as the tree's writer hands it on.
TEST(JsonView, HandsOnALongStringInPieces) {
    std::string escaped(100 * 1000, 'a');
    for (std::size_t i = 0; i < escaped.size(); i += 5) escaped[i] = '\n';  // two bytes written for one
    const std::string plain(100 * 1000, 'p');
    const Json shapes[] = {
        Json(plain), Json(escaped), Json::array({1, escaped, plain}), Json::object({{plain, escaped}}),
    };
    for (const Json& v : shapes) {
        const JsonView view = JsonView::parse(json_compact(v)).value();
        for (int indent : {0, 2}) {
            std::string streamed;
            std::size_t largest = 0, pieces = 0;
            ASSERT_TRUE(view.root().write_chunks(indent, [&](std::string_view piece) {
                streamed += piece;
                largest = std::max(largest, piece.size());
                ++pieces;
                return ok_status();
            }));
            const std::string whole = indent == 0 ? json_compact(v) : json_pretty(v);
            EXPECT_TRUE(streamed == whole) << "indent " << indent;
            EXPECT_EQ(view.root().dump(indent), whole);
            EXPECT_GT(pieces, whole.size() / (kJsonChunkBytes + 4096));
            EXPECT_LE(largest, kJsonChunkBytes + 4096) << "indent " << indent;
        }
    }
}

TEST(JsonView, ReadsMembersAsTheTreeHoldsThem) {
    auto view = JsonView::parse(R"({"a":1,"n":-2,"u":18446744073709551615,"f":2.5,"a":"last","s":"x\u0041"})");
    ASSERT_TRUE(view);
    const JsonNode root = view->root();
    EXPECT_EQ(root.find("a").str(), "last");
    EXPECT_FALSE(root.find("missing"));
    EXPECT_TRUE(root.find("n").is_number_integer());
    EXPECT_FALSE(root.find("n").is_number_unsigned());
    EXPECT_EQ(root.find("n").as_i64(), -2);
    EXPECT_EQ(root.find("u").as_u64(), 18446744073709551615u);
    EXPECT_FALSE(root.find("f").is_number_integer());
    EXPECT_EQ(root.find("f").as_double(), 2.5);
    EXPECT_EQ(root.find("s").str(), "xA");
}

// An object of `n` members named k0, k1, ..., then the names in `again`
// once more, each with a value that tells it from its first.
std::string wide_object(int n, std::initializer_list<std::string_view> again) {
    std::string text = "{";
    for (int i = 0; i < n; ++i) text += (i > 0 ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
    for (std::string_view name : again) text += ",\"" + std::string(name) + "\":\"again\"";
    return text + "}";
}

// The walk gives the tree's members in the tree's order, a repeated name at
// its first place with its last value, whether the object is narrow or wide
// and whether the names are spelled alike or only decode alike.
TEST(JsonView, WalksMembersInTheTreesOrder) {
    const std::string cases[] = {
        "{}", R"({"a":1})", R"({"a":1,"b":2,"a":3})", R"({"a":1,"a":2,"a":3})", R"({"\u0061":1,"b":2,"a":3})",
        R"({"a\n":1,"a\u000a":2})", "{\"\\u00e9\":1,\"\xc3\xa9\":2,\"e\":3}", wide_object(8, {}), wide_object(7, {"k3"}),
        wide_object(9, {}), wide_object(9, {"k0"}), wide_object(40, {"k39", "k\\u0031", "k20", "k1"}),
        wide_object(300, {}), R"({"a":1,"a!":2,"a\u0000":3,"b":0,"c":0,"d":0,"e":0,"f":0,"a":4,"a\u0021":5})",
        "[1,2]", "7", "null",
    };
    for (const std::string& text : cases) {
        const Json tree = parse_json(text).value();
        const JsonView view = JsonView::parse(text).value();
        std::vector<std::pair<std::string, std::string>> walked, held;
        for (const auto [name, value] : view.root().members()) walked.emplace_back(name.str(), value.dump(0));
        if (tree.is_object())
            for (const auto& [name, value] : tree.items()) held.emplace_back(name, json_compact(value));
        EXPECT_EQ(walked, held) << text;
    }
}

}  // namespace
}  // namespace velmora
