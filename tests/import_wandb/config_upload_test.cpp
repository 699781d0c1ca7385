// A run config goes up as text read in place; these hold it to the bytes
// the JSON library's tree of the same config gave, for every form a config
// comes in.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cloud/run_config.hpp"
#include "json/json_view.hpp"
#include "import_wandb/upload_stages.hpp"
#include "support/config_tree_road.hpp"

namespace velmora {
namespace {

// Checks that sanitize_config and wandb_config_for_upload give the same text and the same changed
// flag as testing::tree_config, which serves as the reference. Small string builders make the wide
// and deep inputs, and cases() gathers them with handwritten ones into a labelled list. The first
// two tests run that whole list, one from a JsonView and the other from a parsed Json tree. The
// last test compares against literal results instead, so it still means something if the reference
// and the code under test drift together.
std::string repeated(std::string_view open, std::string_view element, std::string_view close, int n) {
    std::string out(open);
    for (int i = 0; i < n; ++i) {
        if (i > 0) out += ',';
        out += element;
    }
    out += close;
    return out;
}

// The index is both the key's suffix and the value, so names never repeat within one call:
// members(2) gives {"k0":0,"k1":1}. The prefix goes in unescaped and must already be valid inside
// a JSON string.
std::string members(int n, std::string_view prefix = "k") {
    std::string out = "{";
    for (int i = 0; i < n; ++i) {
        if (i > 0) out += ',';
        out += fmt::format(R"("{}{}":{})", prefix, i, i);
    }
    return out + "}";
}

// Adds no commas or keys of its own, so for objects the opening piece has to carry the key: depth
// 2 with {"a": around [] gives {"a":{"a":[]}}.
std::string nested(int depth, std::string_view open, std::string_view inner, std::string_view close) {
    std::string out;
    for (int i = 0; i < depth; ++i) out += open;
    out += inner;
    for (int i = 0; i < depth; ++i) out += close;
    return out;
}

struct Case {
    std::string what;
    std::string config;
};

std::vector<Case> cases() {
    std::string wide_with_repeat = members(1000);
    // Goes in just before the closing brace, making 1001 written members but only 1000 distinct
    // names, which tells counting members from counting names.
    wide_with_repeat.insert(wide_with_repeat.size() - 1, R"(,"k7":"again")");
    std::string wide_with_wandb = members(1000);
    // Position 1 is right after the opening brace, so the top level has 1001 members with _wandb
    // and 1000 without it.
    wide_with_wandb.insert(1, R"("_wandb":{"value":{"m":[]}},)");
    std::string deep_wide;
    // Dropping the closing brace leaves 999 members open, and "down" makes 1000 at each of the six
    // levels. The innermost "down" gets 0, then six braces close them all.
    for (int i = 0; i < 6; ++i) deep_wide += members(999).substr(0, members(999).size() - 1) + R"(,"down":)";
    deep_wide += "0" + std::string(6, '}');
    return {
        {"numbers in the library's form",
         R"({"a":1E5,"b":-0,"c":18446744073709551615,"d":18446744073709551616,"e":-9223372036854775808,)"
         R"("f":-9223372036854775809,"g":1.5e300,"h":1.2345678901234567e22,"i":0.1,"j":1e-7,"k":-0.0,"l":5.0})"},
        {"unicode escapes", R"({"s":"\u00e9\ud83d\ude00\u0000\u2028\u0085\"\\\/\b\f\n\r\t","\u0074":"\u0041"})"},
        {"repeated keys keep the first place and the last value", R"({"a":1,"b":2,"a":3,"\u0062":{"x":1,"x":[2]}})"},
        {"W&B's own keys at the top only",
         R"({"_wandb":{"value":{"m":[]}},"_wandbx":1,"_wand":2,"x_wandb":3,"lr":{"_wandb":5},"_wandb":7})"},
        {"keys with control or non-ASCII bytes",
         R"({"a\tb":1,"\u0001":2,"del\u007f":3,"":4,"\u00fc":5,"ok":{"\u00e9":6,"fine":7}})"},
        {"W&B's reply form",
         R"({"lr":{"value":0.1,"desc":null},"x":{"desc":1},"y":5,"z":{"value":1,"value":[2]},"w":{"value":{"value":3}}})"},
        {"an array of 8000", "{\"a\":" + repeated("[", "1", "]", 8000) + "}"},
        {"arrays of 8000 and 8001", repeated("{\"a\":", "0", ",", 1) + "\"b\":" + repeated("[", "1", "]", 8000) +
                                        ",\"c\":" + repeated("[", "1", "]", 8001) + "}"},
        {"objects of 1000 and 1001", "{\"a\":" + members(1000) + ",\"b\":" + members(1001) + "}"},
        {"an object of 1001 names, one of them twice", "{\"a\":" + wide_with_repeat + "}"},
        {"a top level of 1001 with W&B's key", wide_with_wandb},
        {"a top level of 1001", members(1001)},
        {"1001 members with non-ASCII keys", "{\"a\":" + members(1001, "\u00e9") + "}"},
        {"nested arrays and objects", R"({"a":{"b":[0,1,{"c":[]},{}],"d":{"e":null,"f":true,"g":false}}})"},
        {"nested to the reader's bound", nested(2047, "[", "{}", "]")},
        {"objects nested deep", nested(2000, R"({"a":)", "[]", "}")},
        {"wide objects nested deep", deep_wide},
        {"an array at the top", "[1,{\"\\u0001\":2}," + repeated("[", "0", "]", 8001) + "]"},
        {"a number at the top", "1E5"},
        {"a string at the top", R"("x")"},
        {"null", "null"},
        {"an empty object", "{}"},
    };
}

TEST(ConfigText, SameBytesAsTheTreeOfTheSameConfig) {
    for (const Case& c : cases()) {
        auto view = JsonView::parse(c.config);
        // Must come before view is dereferenced below; a failed parse ends the whole test, so
        // later cases do not run.
        ASSERT_TRUE(view.ok()) << c.what;
        struct Road {
            const char* name;
            UploadConfig got;
            testing::TreeConfig want;
        };
        // The reference's first flag is true only for the Wrapped form, its second for both
        // wandb_config_for_upload calls, so each row pairs a call with matching settings.
        const Road roads[] = {
            {"as it is", sanitize_config(view->root()), testing::tree_config(c.config, false, false)},
            {"an export folder's", wandb_config_for_upload(view->root(), WandbConfigForm::Plain),
             testing::tree_config(c.config, false, true)},
            {"a W&B reply's", wandb_config_for_upload(view->root(), WandbConfigForm::Wrapped),
             testing::tree_config(c.config, true, true)},
        };
        for (const Road& r : roads) {
            EXPECT_EQ(r.got.text, r.want.text) << c.what << ", " << r.name;
            EXPECT_EQ(r.got.changed, r.want.changed) << c.what << ", " << r.name;
        }
    }
}

TEST(ConfigText, ATreeGoesUpAsItsTextWould) {
    for (const Case& c : cases()) {
        Json tree = *parse_json(c.config);
        const UploadConfig got = sanitize_config(tree);
        // The reference starts from the tree's own compact text, not c.config, because parsing may
        // already have settled number spelling and repeated keys.
        const testing::TreeConfig want = testing::tree_config(json_compact(tree), false, false);
        EXPECT_EQ(got.text, want.text) << c.what;
        EXPECT_EQ(got.changed, want.changed) << c.what;
    }
}

TEST(ConfigText, ChangedOnlyWhereSomethingWasTakenOut) {
    auto plain = JsonView::parse(R"({"a":[1,2],"b":{"c":"d"}})");
    EXPECT_FALSE(sanitize_config(plain->root()).changed);
    auto removed = JsonView::parse("{\"a\":" + repeated("[", "0", "]", 8001) + "}");
    EXPECT_EQ(sanitize_config(removed->root()).text, R"({"a":"[removed: array with 8001 elements]"})");
    // The \n is a JSON escape inside a raw string, so the decoded key holds a real newline. Its
    // member is dropped whole, leaving {} with changed set.
    auto dropped = JsonView::parse(R"({"a\nb":1})");
    const UploadConfig d = sanitize_config(dropped->root());
    EXPECT_EQ(d.text, "{}");
    EXPECT_TRUE(d.changed);
}

}  // namespace
}  // namespace velmora
