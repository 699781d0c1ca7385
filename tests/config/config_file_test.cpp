#include "config/config_file.hpp"

#include <string>

#include <gtest/gtest.h>

namespace velmora {
namespace {

// Documents both views reject (or accept) alike.
TEST(ConfigFileTest, RejectedByBothViews) {
    const char* docs[] = {
        "hosts = 1",
        "[hosts]\nexample = \"k\"",                        // entry must be a table
        "[hosts.example]\nother = 1",                      // no api_key
        "[hosts.example]\napi_key = 5",                    // wrong type
        "[hosts.app.example.test]\napi_key = \"k\"",       // unquoted dots nest tables
        "[hosts.\"a\"]\napi_key = \"k\"\n[hosts.a]\napi_key = \"j\"",  // same table twice
        "[hosts.a]\napi_key = \"k\"\napi_key = \"j\"",     // key twice
        "x = 9223372036854775808",                         // out of signed 64-bit range
        "[[hosts]]\napi_key = \"k\"",
        "[hosts]\nexample = []",                           // array form needs one element
        "[hosts]\nexample = [1]",
        "[hosts]\nexample = 1979-05-27",
        "reporter = \"x\"",
        "reporter = 1979-05-27T07:32:00Z",
        "[reporter]\nmode = 1",
        "[reporter]\nflush_interval_secs = -1",
        "[reporter]\nmax_batch_rows = 15.0",
        "[reporter]\nmax_batch_rows = \"15\"",
        "[reporter]\nmax_batch_rows = true",
        "not toml at all [",
    };
    for (const char* doc : docs) {
        EXPECT_FALSE(deserialize_file_config(doc).ok()) << doc;
        EXPECT_FALSE(deserialize_stored_config(doc).ok()) << doc;
    }
}

// An error names a host entry as the file wrote it, but as outside text: its
// controls, reversal and invisible characters shown as escapes, and a host
// written as a URL without its user and password, also where the parser
// itself quotes the key.
TEST(ConfigFileTest, ErrorsShowHostKeysEscapedAndWithoutTheirPassword) {
    const std::string hostile = "https://user:s3cret@evil\\u001b]52;c;eA==\\u0007\\u202e\\u00ad.test";
    const std::string shown = "https://evil\\x1b]52;c;eA==\\x07\\u{202e}\\u{ad}.test";
    struct Case {
        std::string doc, want;
    };
    const Case cases[] = {
        {"[hosts.\"" + hostile + "\"]\nother = 1\n", "hosts.\"" + shown + "\": missing api_key"},
        {"[hosts.\"" + hostile + "\"]\napi_key = 5\n", "hosts.\"" + shown + "\".api_key: expected a string"},
        {"[hosts.\"" + hostile + "\"]\napi_key = \"k\"\n[hosts.\"" + hostile + "\"]\n", ""},
        {"[hosts.'user:s3cret@h.test']\napi_key = \"k\"\n[hosts.'user:s3cret@h.test']\n", ""},
        {"[hosts.\"a\\u001b\"]\napi_key = \"k\"\n[hosts.\"a\\u001b\"]\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.doc);
        auto file = deserialize_file_config(c.doc);
        auto stored = deserialize_stored_config(c.doc);
        ASSERT_FALSE(file.ok());
        ASSERT_FALSE(stored.ok());
        for (const std::string& text : {file.error().display(), stored.error().display()}) {
            if (!c.want.empty()) {
                EXPECT_EQ(text, c.want);
            }
            for (const char* raw : {"s3cret", "user", "\x1b", "\x07", "\xe2\x80\xae", "\xc2\xad"})
                EXPECT_EQ(text.find(raw), std::string::npos) << raw << " in " << text;
        }
    }
}

TEST(ConfigFileTest, EmptyAndSkippedKeys) {
    auto empty = deserialize_file_config("");
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->hosts.empty());
    EXPECT_FALSE(empty->reporter.has_value());

    const char* doc = R"(
top = [1, 2]
[other.deep]
x = 1
[[tables]]
y = 2
[hosts.localhost]
api_key = ''
comment = 3
[hosts."example.test:8443"]
api_key = "k2"
[reporter]
max_histogram_points = 0x20
max_batch_rows = 1_000
mode = """weird"""
unknown = { a = 1 }
)";
    auto file = deserialize_file_config(doc);
    ASSERT_TRUE(file.ok()) << file.error().display();
    EXPECT_EQ(file->hosts.size(), 2u);
    EXPECT_EQ(file->hosts.at("localhost").api_key, "");
    EXPECT_EQ(file->hosts.at("example.test:8443").api_key, "k2");
    ASSERT_TRUE(file->reporter.has_value());
    EXPECT_EQ(file->reporter->max_histogram_points, 32u);
    EXPECT_EQ(file->reporter->max_batch_rows, 1000u);
    EXPECT_EQ(file->reporter->mode, "weird");
    EXPECT_FALSE(file->reporter->flush_interval_secs.has_value());
}

// The stored view skips the tunables it does not keep, whatever their value.
TEST(ConfigFileTest, StoredViewIsLaxerOnUnkeptTunables) {
    const char* doc = "[hosts.a]\napi_key = \"k\"\n[reporter]\nsnapshot_interval_secs = -1\nmax_batch_bytes = \"x\"\n";
    EXPECT_FALSE(deserialize_file_config(doc).ok());
    auto stored = deserialize_stored_config(doc);
    ASSERT_TRUE(stored.ok());
    ASSERT_TRUE(stored->reporter.has_value());
    EXPECT_FALSE(stored->reporter->mode.has_value());
    auto text = serialize_stored_config(*stored);
    EXPECT_EQ(*text, "[hosts.a]\napi_key = \"k\"\n\n[reporter]\n");
    EXPECT_TRUE(deserialize_file_config(*text).ok());
}

TEST(ConfigFileTest, ArrayForms) {
    auto file = deserialize_file_config("hosts = { h = [\"k\", 1] }\nreporter = [1, 2, 3, 4, 5, 6, \"offline\", true]\n");
    ASSERT_TRUE(file.ok()) << file.error().display();
    EXPECT_EQ(file->hosts.at("h").api_key, "k");
    const FileReporter& r = *file->reporter;
    EXPECT_EQ(r.flush_interval_secs, 1u);
    EXPECT_EQ(r.snapshot_interval_secs, 2u);
    EXPECT_EQ(r.max_batch_rows, 3u);
    EXPECT_EQ(r.max_batch_bytes, 4u);
    EXPECT_EQ(r.max_histogram_points, 5u);
    EXPECT_EQ(r.max_histogram_bytes, 6u);
    EXPECT_EQ(r.mode, "offline");

    EXPECT_FALSE(deserialize_file_config("reporter = [1, 2, 3, 4, 5, 6]").ok());
    // The stored view's array starts with the mode string.
    EXPECT_FALSE(deserialize_stored_config("reporter = [1, 2, 3, 4, 5, 6, \"offline\"]").ok());
    auto stored = deserialize_stored_config("reporter = [\"offline\", 7, 8]");
    ASSERT_TRUE(stored.ok());
    EXPECT_EQ(stored->reporter->mode, "offline");
    EXPECT_EQ(stored->reporter->flush_interval_secs, 7u);
    EXPECT_EQ(stored->reporter->max_batch_rows, 8u);
}

TEST(ConfigFileTest, WrittenLayout) {
    StoredConfig config;
    config.hosts["localhost"] = {"k1"};
    config.reporter = StoredReporter{"offline", 30, 500};
    EXPECT_EQ(*serialize_stored_config(config),
              "[hosts.localhost]\napi_key = \"k1\"\n\n[reporter]\nmode = \"offline\"\n"
              "flush_interval_secs = 30\nmax_batch_rows = 500\n");

    config.hosts["app.example.test:8443"] = {"k2"};
    config.reporter.reset();
    const std::string two = *serialize_stored_config(config);
    const std::string a = "[hosts.localhost]\napi_key = \"k1\"\n";
    const std::string b = "[hosts.\"app.example.test:8443\"]\napi_key = \"k2\"\n";
    EXPECT_TRUE(two == a + "\n" + b || two == b + "\n" + a) << two;

    EXPECT_EQ(*serialize_stored_config(StoredConfig{}), "");
}

// Whatever the text, a written key or value reads back unchanged.
TEST(ConfigFileTest, QuotingRoundTrips) {
    const struct {
        std::string host, key, host_form, key_form;
    } cases[] = {
        {"plain-host_1", "abc", "plain-host_1", "\"abc\""},
        {"localhost:3000", "with\\backslash", "\"localhost:3000\"", "'with\\backslash'"},
        {"quote\"host", "it's \"both\"", "'quote\"host'", "\"it's \\\"both\\\"\""},
        {"", "tab\there", "\"\"", "\"tab\\there\""},
        {"bell\x07'", "line\nbreak\x7f", "\"bell\\u0007'\"", "\"line\\nbreak\\u007F\""},
        {"ünïcode.host", "ключ", "\"ünïcode.host\"", "\"ключ\""},
    };
    for (const auto& c : cases) {
        StoredConfig config;
        config.hosts[c.host] = {c.key};
        auto text = serialize_stored_config(config);
        ASSERT_TRUE(text.ok());
        EXPECT_EQ(*text, "[hosts." + c.host_form + "]\napi_key = " + c.key_form + "\n");
        auto back = deserialize_stored_config(*text);
        ASSERT_TRUE(back.ok()) << *text << back.error().display();
        EXPECT_EQ(back->hosts.at(c.host).api_key, c.key);
    }
}

TEST(ConfigFileTest, InvalidUtf8IsNeverWritten) {
    StoredConfig config;
    config.hosts["h"] = {"bad\xff"};
    EXPECT_FALSE(serialize_stored_config(config).ok());
}

TEST(ConfigFileTest, UntypedHostKeyLookup) {
    const char* doc = "[hosts.\"localhost:3000\"]\napi_key = \"k\"\n[hosts.n]\napi_key = 1\n[reporter]\nmode = 5\n";
    EXPECT_EQ(find_host_api_key(doc, "localhost:3000"), "k");
    EXPECT_EQ(find_host_api_key(doc, "n"), std::nullopt);
    EXPECT_EQ(find_host_api_key(doc, "LOCALHOST:3000"), std::nullopt);
    EXPECT_EQ(find_host_api_key("[hosts", "x"), std::nullopt);
}

}  // namespace
}  // namespace velmora
