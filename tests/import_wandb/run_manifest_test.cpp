// The run.json reader: what it accepts, and each message with its position.

#include <gtest/gtest.h>

#include "import_wandb/folder_fixture.hpp"
#include "import_wandb/run_manifest.hpp"

namespace velmora {
namespace {

// Changes the first occurrence only, in a copy, so kBase stays as it is. The pattern has to occur:
// otherwise the check fails and std::string::replace then throws for a position past the end.
std::string replace(std::string text, const std::string& from, const std::string& to) {
    auto pos = text.find(from);
    EXPECT_NE(pos, std::string::npos) << from;
    return text.replace(pos, from.size(), to);
}

// The line and column numbers expected below follow from this text's layout, so a change to the
// lines or spacing of the shared fixture moves them.
const std::string kBase = testing::manifest_json("abc123", R"("history_0.parquet")", R"("media/images/a.png")");

TEST(RunManifestReader, ReadsTheExportersFile) {
    auto m = read_run_manifest(kBase);
    ASSERT_TRUE(m.ok()) << m.error().display();
    EXPECT_EQ(m->format_version, 1u);
    EXPECT_EQ(m->wandb_run_id, "abc123");
    EXPECT_EQ(m->entity, "ent");
    EXPECT_EQ(m->runtime_seconds, 3600.0);
    // The fixture writes group as null, which reads the same as a member left out.
    EXPECT_FALSE(m->group.has_value());
    EXPECT_EQ(m->job_type, "train");
    EXPECT_EQ(m->files.history, std::vector<std::string>{"history_0.parquet"});
    EXPECT_EQ(m->files.media, std::vector<std::string>{"media/images/a.png"});
    EXPECT_TRUE(m->complete);
    // The config comes from a second function that reads the same text again; the other facts
    // above come from the first one.
    auto values = read_run_manifest_values(kBase);
    ASSERT_TRUE(values.ok()) << values.error().display();
    EXPECT_EQ(values->config.dump(0), R"({"lr":0.001})");
}

TEST(RunManifestReader, LenientWhereTheWriterIsFixed) {
    struct Case {
        const char* what;
        std::string text;
    };
    // Version 2, an unfamiliar source and an odd state are all accepted: the reader checks types
    // here and leaves the values to its callers. Unknown members are skipped, also inside files.
    std::string minimal = R"({"complete": false, "files": {"media": [], "history": [], "extra": {"x": [1]}},
        "metric_definitions": [{"name": "a"}], "system": null, "tags": [], "summary": null, "config": null,
        "created_at": "", "state": "weird", "project": "p", "name": "", "wandb_run_id": "r",
        "source": "elsewhere", "format_version": 2, "unknown": {"nested": [true, null]}})";
    // The array form lists the members by position, 20 in all, with files as an array of its two
    // lists.
    const Case cases[] = {
        {"members in any order, optional ones absent, nulls for any-value members", minimal},
        {"optional members null", replace(kBase, R"("entity": "ent")", R"("entity": null)")},
        {"integer runtime", replace(kBase, "3600.0", "3600")},
        {"final newline", kBase + "\n"},
        {"array form", R"([1, "wandb", null, null, "r", "n", "p", "s", "c", null, null, null, null, {}, {}, [], {}, [], [[], []], true])"},
    };
    for (const Case& c : cases) {
        auto m = read_run_manifest(c.text);
        EXPECT_TRUE(m.ok()) << c.what << ": " << (m.ok() ? "" : m.error().display());
    }
    auto m = read_run_manifest(minimal);
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(m->format_version, 2u);
    EXPECT_FALSE(m->complete);
    // A config of null is kept as a null value and is not treated as a missing member.
    EXPECT_TRUE(read_run_manifest_values(minimal)->config.is_null());
    EXPECT_FALSE(m->entity || m->wandb_node_id || m->runtime_seconds || m->group || m->job_type || m->notes);
    EXPECT_EQ(read_run_manifest(replace(kBase, "3600.0", "3600"))->runtime_seconds, 3600.0);
}

TEST(RunManifestReader, MessagesAndPositions) {
    struct Case {
        std::string text;
        std::string message;
    };
    // A value of the wrong type is reported where it starts: in {"files": 3} the 3 is at column
    // 11. A missing field is reported at the brace that closes its object, and with several
    // missing only the first is named. A repeated field is reported at the colon after its second
    // key. 4294967296 is one more than a u32 holds. The brackets start at column 12, so column 138
    // is the 127th of them, the 128th level counting the object.
    const Case cases[] = {
        {"{}", "missing field `format_version` at line 1 column 2"},
        {replace(kBase, R"(  "files": {"history": ["history_0.parquet"], "media": ["media/images/a.png"]},
)", ""),
         "missing field `files` at line 21 column 1"},
        {replace(kBase, R"(, "media": ["media/images/a.png"])", ""), "missing field `media` at line 20 column 45"},
        {replace(replace(kBase, R"("source": "wandb",)", ""), R"("name": "Run abc123",)", ""),
         "missing field `source` at line 22 column 1"},
        {replace(kBase, R"("name": "Run abc123",)", R"("name": "x", "name": "y",)"),
         "duplicate field `name` at line 7 column 22"},
        {replace(kBase, R"("format_version": 1)", R"("format_version": 1.0)"),
         "invalid type: floating point `1.0`, expected u32 at line 2 column 21"},
        {replace(kBase, R"("format_version": 1)", R"("format_version": -1)"),
         "invalid value: integer `-1`, expected u32 at line 2 column 21"},
        {replace(kBase, R"("format_version": 1)", R"("format_version": 4294967296)"),
         "invalid value: integer `4294967296`, expected u32 at line 2 column 21"},
        {replace(kBase, R"("complete": true)", R"("complete": "true")"),
         "invalid type: string \"true\", expected a boolean at line 21 column 15"},
        {replace(kBase, R"("tags": ["a", "b"])", R"("tags": "a")"),
         "invalid type: string \"a\", expected a sequence at line 17 column 11"},
        {replace(kBase, R"("project": "proj")", R"("project": null)"),
         "invalid type: null, expected a string at line 8 column 14"},
        {R"({"files": 3})", "invalid type: integer `3`, expected struct ManifestFiles at line 1 column 11"},
        {"7", "invalid type: integer `7`, expected struct RunManifest at line 1 column 1"},
        {R"([1, "wandb"])", "invalid length 2, expected struct RunManifest with 20 elements at line 1 column 12"},
        {kBase + " x", "trailing characters at line 22 column 3"},
        {R"({"format_version": 1,)", "EOF while parsing an object at line 1 column 21"},
        {R"({"source" 1})", "expected `:` at line 1 column 11"},
        {R"({"source": "a" "b"})", "expected `,` or `}` at line 1 column 16"},
        {R"({"config": [1,]})", "trailing comma at line 1 column 15"},
        {"{\"config\": " + std::string(130, '[') + std::string(130, ']') + "}", "recursion limit exceeded at line 1 column 138"},
    };
    for (const Case& c : cases) {
        auto m = read_run_manifest(c.text);
        ASSERT_FALSE(m.ok()) << c.message;
        // The complete message is compared, so wording and position are both fixed.
        EXPECT_EQ(m.error().display(), c.message);
    }
}

TEST(RunManifestReader, NumbersKeepTheirKindInsideValues) {
    // 1e400 is larger than a double can hold. It fails the whole read even though it stands inside
    // config, where any value is allowed.
    auto m = read_run_manifest(replace(kBase, R"({"lr": 0.001})",
                                       R"({"big": 18446744073709551615, "neg": -9223372036854775808, "f": 1e400, "x": 2})"));
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().display().rfind("number out of range", 0), 0u);
    // The first two numbers are the largest unsigned and the smallest signed 64-bit integers, and
    // both keep their integer kind. The one called huge is one past the unsigned limit: it is
    // accepted, but no longer as an integer.
    auto v = read_run_manifest_values(replace(kBase, R"({"lr": 0.001})",
                                              R"({"big": 18446744073709551615, "neg": -9223372036854775808, "huge": 18446744073709551616, "s": "\u00e9\ud83d\ude00"})"));
    ASSERT_TRUE(v.ok()) << v.error().display();
    const JsonNode config = v->config;
    EXPECT_TRUE(config.find("big").is_number_unsigned());
    EXPECT_EQ(config.find("big").as_u64(), 18446744073709551615ull);
    EXPECT_TRUE(config.find("neg").is_number_integer());
    EXPECT_FALSE(config.find("huge").is_number_integer());
    // The escapes are decoded to UTF-8, and the surrogate pair becomes a single character of four
    // bytes.
    EXPECT_EQ(config.find("s").str(), "\xC3\xA9\xF0\x9F\x98\x80");
    EXPECT_EQ(config.dump(0).rfind(R"({"big":)", 0), 0u);  // member order kept
}

}  // namespace
}  // namespace velmora
