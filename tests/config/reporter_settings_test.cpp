#include "config/reporter_settings.hpp"

#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "config_env.hpp"

namespace velmora {
namespace {

using ReporterSettingsTest = testing::ConfigEnv;

TEST_F(ReporterSettingsTest, DefaultsWithKeyFromEnvironment) {
    set("VELMORA_API_KEY", "k-env");
    auto s = resolve_reporter_settings("/runs/r1", "a1b2c3d4");
    ASSERT_TRUE(s.ok()) << s.error().display();
    EXPECT_EQ(s->run_id, "a1b2c3d4");
    EXPECT_EQ(s->run_dir, "/runs/r1");
    EXPECT_EQ(s->socket_path, "/runs/r1/reporter.sock");
    EXPECT_EQ(s->wal_path, "/runs/r1/run-a1b2c3d4.velmora");
    EXPECT_EQ(s->api_key, "k-env");
    EXPECT_EQ(s->base_url, "https://app.velmora.dev");
    EXPECT_EQ(s->flush_interval_secs, 15u);
    EXPECT_EQ(s->snapshot_interval_secs, 5u);
    EXPECT_EQ(s->max_batch_rows, 10000u);
    EXPECT_EQ(s->max_batch_bytes, 1048576u);
    EXPECT_EQ(s->max_histogram_points, 32u);
    EXPECT_EQ(s->max_histogram_bytes, 524288u);
    EXPECT_FALSE(s->offline);
}

TEST_F(ReporterSettingsTest, MissingKeyFailsEvenOffline) {
    set("VELMORA_MODE", "offline");
    set("VELMORA_HOST", "https://example.test/");
    auto s = resolve_reporter_settings("/runs/r1", "a1b2c3d4");
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().display(),
              "No API key found for host 'example.test'. Set VELMORA_API_KEY or run `velmora login`.");
}

TEST_F(ReporterSettingsTest, KeyAndHostFromFile) {
    write(user_config(), "[hosts.\"localhost:3000\"]\napi_key = \"k-file\"\n");
    set("VELMORA_HOST", "localhost:3000/");
    auto s = resolve_reporter_settings("/runs/r1", "a1b2c3d4");
    ASSERT_TRUE(s.ok()) << s.error().display();
    EXPECT_EQ(s->api_key, "k-file");
    EXPECT_EQ(s->base_url, "http://localhost:3000");
}

// Every tunable on its own: env over file over default, invalid env ignored.
TEST_F(ReporterSettingsTest, TunablePrecedence) {
    struct Case {
        const char* key;
        const char* env;
        std::uint64_t ReporterSettings::*field;
        std::uint64_t def;
    };
    const Case cases[] = {
        {"flush_interval_secs", "VELMORA_REPORTER_FLUSH_INTERVAL_SECS", &ReporterSettings::flush_interval_secs, 15},
        {"snapshot_interval_secs", "VELMORA_REPORTER_SNAPSHOT_INTERVAL_SECS",
         &ReporterSettings::snapshot_interval_secs, 5},
        {"max_batch_rows", "VELMORA_REPORTER_MAX_BATCH_ROWS", &ReporterSettings::max_batch_rows, 10000},
        {"max_batch_bytes", "VELMORA_REPORTER_MAX_BATCH_BYTES", &ReporterSettings::max_batch_bytes, 1048576},
        {"max_histogram_points", "VELMORA_REPORTER_MAX_HISTOGRAM_POINTS", &ReporterSettings::max_histogram_points,
         32},
        {"max_histogram_bytes", "VELMORA_REPORTER_MAX_HISTOGRAM_BYTES", &ReporterSettings::max_histogram_bytes,
         524288},
    };
    set("VELMORA_API_KEY", "k");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        std::filesystem::remove(user_config());
        unset(c.env);
        auto base = resolve_reporter_settings("/r", "a1b2c3d4");
        ASSERT_TRUE(base.ok());
        EXPECT_EQ((*base).*c.field, c.def);

        write(user_config(), fmt::format("[reporter]\n{} = 0x1_0\n", c.key));
        auto from_file = resolve_reporter_settings("/r", "a1b2c3d4");
        EXPECT_EQ((*from_file).*c.field, 16u);
        // Only that tunable changed.
        for (const Case& other : cases) {
            if (&other != &c) {
                EXPECT_EQ((*from_file).*other.field, other.def) << other.key;
            }
        }

        set(c.env, "+500");
        EXPECT_EQ((*resolve_reporter_settings("/r", "a1b2c3d4")).*c.field, 500u);
        for (const char* bad : {"500 ", "-1", "1_000", "", "+", "18446744073709551616", "0x10", " 5"}) {
            set(c.env, bad);
            EXPECT_EQ((*resolve_reporter_settings("/r", "a1b2c3d4")).*c.field, 16u) << "env '" << bad << "'";
        }
        set(c.env, "18446744073709551615");
        EXPECT_EQ((*resolve_reporter_settings("/r", "a1b2c3d4")).*c.field, UINT64_MAX);
        unset(c.env);
    }
}

TEST_F(ReporterSettingsTest, ZeroIntervalsAreRaisedToOneSecond) {
    set("VELMORA_API_KEY", "k");
    write(user_config(), "[reporter]\nflush_interval_secs = 0\nmax_batch_rows = 0\n");
    set("VELMORA_REPORTER_SNAPSHOT_INTERVAL_SECS", "0");
    auto s = resolve_reporter_settings("/r", "a1b2c3d4");
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s->flush_interval_secs, 1u);
    EXPECT_EQ(s->snapshot_interval_secs, 1u);
    EXPECT_EQ(s->max_batch_rows, 0u);  // a limit of 0 is meaningful: flush every row
}

TEST_F(ReporterSettingsTest, InvalidFileFallsBackToDefaultsEverywhere) {
    set("VELMORA_API_KEY", "k");
    write(user_config(), "[reporter]\nmode = \"offline\"\nmax_batch_rows = 7\nsnapshot_interval_secs = -1\n");
    auto s = resolve_reporter_settings("/r", "a1b2c3d4");
    EXPECT_EQ(s->max_batch_rows, 10000u);
    EXPECT_FALSE(s->offline);
}

TEST_F(ReporterSettingsTest, ModeOfflineFromEnvOrFile) {
    set("VELMORA_API_KEY", "k");
    write(user_config(), "[reporter]\nmode = \"Offline\"\n");
    EXPECT_TRUE(resolve_reporter_settings("/r", "a1b2c3d4")->offline);
    set("VELMORA_MODE", "ONLINE");
    EXPECT_FALSE(resolve_reporter_settings("/r", "a1b2c3d4")->offline);
    set("VELMORA_MODE", "off");  // ignored: the file decides
    EXPECT_TRUE(resolve_reporter_settings("/r", "a1b2c3d4")->offline);
}

TEST_F(ReporterSettingsTest, SocketPathLimitIsOneHundredBytes) {
    const std::string sock = "/reporter.sock";  // 14 bytes
    const std::string dir100 = "/" + std::string(100 - sock.size() - 1, 'd');
    EXPECT_EQ(reporter_socket_path(dir100, "a1b2c3d4"), dir100 + sock);
    EXPECT_EQ((dir100 + sock).size(), 100u);
    EXPECT_FALSE(socket_falls_back(dir100, dir100 + sock));

    // Too long: a fresh folder of its own in the temporary directory, made
    // by mkdtemp from the pattern, so nobody can be listening there first.
    const std::string dir101 = dir100 + "e";
    const std::string pattern = reporter_socket_path(dir101, "a1b2c3d4");
    EXPECT_EQ(pattern, "/tmp/velmora-a1b2c3d4-XXXXXX/sock");
    EXPECT_TRUE(socket_falls_back(dir101, pattern));
    EXPECT_EQ(socket_fallback_notice(dir101, "/tmp/velmora-a1b2c3d4-Ab12Cd/sock"),
              "velmora: socket path too long (101 bytes), falling back to /tmp/velmora-a1b2c3d4-Ab12Cd/sock\n");

    set("TMPDIR", "/var/tmp/x");
    EXPECT_EQ(reporter_socket_path(dir101, "a1b2c3d4"), "/var/tmp/x/velmora-a1b2c3d4-XXXXXX/sock");
    set("TMPDIR", "");
    EXPECT_EQ(reporter_socket_path(dir101, "a1b2c3d4"), "/velmora-a1b2c3d4-XXXXXX/sock");
}

// The per-user runtime folder is preferred, but only while it is private.
TEST_F(ReporterSettingsTest, SocketFallbackBase) {
    EXPECT_EQ(socket_fallback_base(), "/tmp");
    const std::filesystem::path runtime = root_ / "runtime";
    std::filesystem::create_directory(runtime);
    ::chmod(runtime.c_str(), 0700);
    set("XDG_RUNTIME_DIR", runtime.string());
    EXPECT_EQ(socket_fallback_base(), runtime.string());
    ::chmod(runtime.c_str(), 0755);
    EXPECT_EQ(socket_fallback_base(), "/tmp");
    ::chmod(runtime.c_str(), 0700);
    std::filesystem::create_directory_symlink(runtime, root_ / "link");
    set("XDG_RUNTIME_DIR", (root_ / "link").string());
    EXPECT_EQ(socket_fallback_base(), "/tmp");
    set("XDG_RUNTIME_DIR", "relative/dir");
    set("TMPDIR", "/elsewhere");
    EXPECT_EQ(socket_fallback_base(), "/elsewhere");
}

TEST_F(ReporterSettingsTest, SocketLengthCountsReplacementCharacters) {
    // One invalid byte becomes U+FFFD (3 bytes): 98 raw bytes measure 100.
    const std::string sock = "/reporter.sock";
    const std::string dir = "/\xff" + std::string(98 - sock.size() - 2, 'd');
    EXPECT_EQ(reporter_socket_path(dir, "a1b2c3d4").size(), 100u);
    EXPECT_NE(socket_fallback_notice(dir + "e", "/tmp/s").find("(101 bytes)"), std::string::npos);
}

}  // namespace
}  // namespace velmora
