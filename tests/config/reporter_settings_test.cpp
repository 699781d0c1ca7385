/*
 * Pins how the reporter's settings are put together from environment variables, the user's config
 * file and built-in defaults, and where its socket goes. The settings tests set variables or write
 * the config file through the fixture and then resolve afresh, so a result reflects the sets and
 * writes made before that call. The later tests cover the socket: its path lies inside the run
 * folder up to 100 bytes, and beyond that a folder pattern under a temporary base takes over. The
 * candidate bases are listed in order, and a base is judged by who could rename things along its
 * path.
 */
#include "config/reporter_settings.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "files/held_folder.hpp"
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
    // Both paths are built from the two arguments: the socket has a fixed name inside the run
    // folder, while the .velmora file carries the run id.
    EXPECT_EQ(s->socket_path, "/runs/r1/reporter.sock");
    EXPECT_EQ(s->wal_path, "/runs/r1/run-a1b2c3d4.velmora");
    EXPECT_EQ(s->api_key, "k-env");
    EXPECT_EQ(s->base_url, "https://app.velmora.dev");
    EXPECT_EQ(s->flush_interval_secs, 15u);
    EXPECT_EQ(s->snapshot_interval_secs, 5u);
    EXPECT_EQ(s->max_batch_rows, 10000u);
    // The byte limits are powers of two: 1048576 is 1 MiB and 524288 is half of that.
    EXPECT_EQ(s->max_batch_bytes, 1048576u);
    EXPECT_EQ(s->max_histogram_points, 32u);
    EXPECT_EQ(s->max_histogram_bytes, 524288u);
    EXPECT_FALSE(s->offline);
}

// Offline mode does not waive the key. The message names the host without scheme or trailing
// slash, the same form the hosts tables of the config file use.
TEST_F(ReporterSettingsTest, MissingKeyFailsEvenOffline) {
    set("VELMORA_MODE", "offline");
    set("VELMORA_HOST", "https://example.test/");
    auto s = resolve_reporter_settings("/runs/r1", "a1b2c3d4");
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().display(),
              "No API key found for host 'example.test'. Set VELMORA_API_KEY or run `velmora login`.");
}

TEST_F(ReporterSettingsTest, KeyAndHostFromFile) {
    // The host is quoted because a bare TOML key cannot hold a colon.
    write(user_config(), "[hosts.\"localhost:3000\"]\napi_key = \"k-file\"\n");
    set("VELMORA_HOST", "localhost:3000/");
    // The trailing slash is dropped before the lookup, so "localhost:3000/" finds the table
    // "localhost:3000". The host came without a scheme, and localhost gets http.
    auto s = resolve_reporter_settings("/runs/r1", "a1b2c3d4");
    ASSERT_TRUE(s.ok()) << s.error().display();
    EXPECT_EQ(s->api_key, "k-file");
    EXPECT_EQ(s->base_url, "http://localhost:3000");
}

// Every tunable on its own: env over file over default, invalid env ignored.
TEST_F(ReporterSettingsTest, TunablePrecedence) {
    // One tunable: its key in the [reporter] table, its variable, the member it lands in and its
    // default. The member pointer lets a single loop check fields that differ only in name.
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
        // The default is checked with neither file nor variable. In a round where no file exists
        // yet, remove returns false and does not throw.
        std::filesystem::remove(user_config());
        unset(c.env);
        auto base = resolve_reporter_settings("/r", "a1b2c3d4");
        ASSERT_TRUE(base.ok());
        EXPECT_EQ((*base).*c.field, c.def);

        // TOML allows hexadecimal and underscores between digits, so 0x1_0 is 0x10, that is 16. No
        // default equals 16, so a value that was not read from the file cannot pass by chance.
        write(user_config(), fmt::format("[reporter]\n{} = 0x1_0\n", c.key));
        auto from_file = resolve_reporter_settings("/r", "a1b2c3d4");
        EXPECT_EQ((*from_file).*c.field, 16u);
        // Only that tunable changed.
        for (const Case& other : cases) {
            // Entries are told apart by address, which works because both loops take references
            // into the same array.
            if (&other != &c) {
                EXPECT_EQ((*from_file).*other.field, other.def) << other.key;
            }
        }

        set(c.env, "+500");
        // A leading plus sign is accepted, and the variable wins over the 16 in the file.
        EXPECT_EQ((*resolve_reporter_settings("/r", "a1b2c3d4")).*c.field, 500u);
        // A variable must be an optional plus and decimal digits that fit 64 bits. Anything else
        // counts as unset, so the result is the file's 16 and not the default.
        // 18446744073709551616 is 2^64, one more than the largest value, which is accepted below.
        for (const char* bad : {"500 ", "-1", "1_000", "", "+", "18446744073709551616", "0x10", " 5"}) {
            set(c.env, bad);
            EXPECT_EQ((*resolve_reporter_settings("/r", "a1b2c3d4")).*c.field, 16u) << "env '" << bad << "'";
        }
        set(c.env, "18446744073709551615");
        EXPECT_EQ((*resolve_reporter_settings("/r", "a1b2c3d4")).*c.field, UINT64_MAX);
        // The next round expects the other tunables to hold their defaults, which a variable left
        // set here would break.
        unset(c.env);
    }
}

TEST_F(ReporterSettingsTest, ZeroIntervalsAreRaisedToOneSecond) {
    set("VELMORA_API_KEY", "k");
    // The floor of one second applies whichever source gave the zero: the flush interval has it
    // from the file, the snapshot interval from the environment.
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
    // The negative interval makes the whole file count as invalid, so the good values beside it
    // are lost too: 10000 rows instead of 7, and online instead of offline. The key comes from the
    // environment, so resolving still succeeds.
    write(user_config(), "[reporter]\nmode = \"offline\"\nmax_batch_rows = 7\nsnapshot_interval_secs = -1\n");
    auto s = resolve_reporter_settings("/r", "a1b2c3d4");
    EXPECT_EQ(s->max_batch_rows, 10000u);
    EXPECT_FALSE(s->offline);
}

// The mode is matched without regard to case, and the environment goes before the file.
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
    // One slash, 85 times d and the 14 bytes of the socket name make exactly 100, the longest path
    // that still stays in the run folder.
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
    // The notice gives the length of the path that was refused, 87 bytes of folder plus 14, and
    // then the finished path, where mkdtemp has replaced the six X.
    EXPECT_EQ(socket_fallback_notice(dir101, "/tmp/velmora-a1b2c3d4-Ab12Cd/sock"),
              "velmora: socket path too long (101 bytes), falling back to /tmp/velmora-a1b2c3d4-Ab12Cd/sock\n");

    set("TMPDIR", "/var/tmp/x");
    EXPECT_EQ(reporter_socket_path(dir101, "a1b2c3d4"), "/var/tmp/x/velmora-a1b2c3d4-XXXXXX/sock");
    // An empty TMPDIR names no folder: /tmp then.
    set("TMPDIR", "");
    EXPECT_EQ(reporter_socket_path(dir101, "a1b2c3d4"), "/tmp/velmora-a1b2c3d4-XXXXXX/sock");
}

// Where the fallback socket folder may go, in the order tried.
TEST_F(ReporterSettingsTest, SocketFallbackBasesInOrder) {
    // Writes each base as source=path, so that one comparison covers both the order and the
    // origin. An empty source marks the built-in /tmp. The bases are read again at each call and
    // so follow the variables set in between.
    const auto paths = [] {
        std::vector<std::string> out;
        for (const SocketBase& b : socket_fallback_bases()) out.push_back(b.source + "=" + b.path);
        return out;
    };
    EXPECT_EQ(paths(), std::vector<std::string>{"=/tmp"});
    set("XDG_RUNTIME_DIR", "/run/user/1000");
    set("TMPDIR", "/var/tmp/x");
    EXPECT_EQ(paths(), (std::vector<std::string>{"XDG_RUNTIME_DIR=/run/user/1000", "TMPDIR=/var/tmp/x", "=/tmp"}));
    // Relative or empty: not a place at all.
    set("XDG_RUNTIME_DIR", "relative/dir");
    set("TMPDIR", "");
    EXPECT_EQ(paths(), std::vector<std::string>{"=/tmp"});
}

// A base qualifies when nobody else can rename anything on its resolved
// path; it is given back resolved.
TEST_F(ReporterSettingsTest, SocketBaseJudgedFolderByFolder) {
    namespace fs = std::filesystem;
    // Accepted bases come back resolved, so the expected paths must start from a resolved root
    // too. A link on the way to the temporary folder would otherwise make them differ.
    const fs::path root = fs::canonical(root_);
    ::chmod(root.c_str(), 0700);
    struct Case {
        const char* what;
        std::string base;
        std::string resolved;  // empty: refused, with `why` in the reason
        std::string why;
    };
    // The modes are set by chmod afterwards, because the umask narrows those given at creation but
    // not those of chmod.
    fs::create_directories(root / "own" / "deeper");
    // The inner folder is closed to others, but its parent is open to everyone: another user could
    // rename it away and put a folder of their own in its place.
    fs::create_directories(root / "shared" / "mine");
    // With the sticky bit, an entry can be renamed only by its owner, the folder's owner or root,
    // so mode 01777 is accepted where 0777 is refused.
    fs::create_directories(root / "sticky");
    fs::create_directories(root / "group");
    ::chmod((root / "own").c_str(), 0700);
    ::chmod((root / "own" / "deeper").c_str(), 0755);
    ::chmod((root / "shared").c_str(), 0777);
    ::chmod((root / "shared" / "mine").c_str(), 0700);
    ::chmod((root / "sticky").c_str(), 01777);
    ::chmod((root / "group").c_str(), 0770);
    // The link lies in a private folder, yet the folders above its target count as well, and one
    // of those is open to others.
    fs::create_directory_symlink(root / "shared" / "mine", root / "own" / "into-shared");
    fs::create_directory_symlink(root / "own" / "deeper", root / "link");
    write(root / "file", "x");
    const std::vector<Case> cases = {
        {"a private folder", (root / "own").string(), (root / "own").string(), ""},
        {"a sticky shared folder", (root / "sticky").string(), (root / "sticky").string(), ""},
        {"through a link, given back resolved", (root / "link").string(), (root / "own" / "deeper").string(), ""},
        {"open to anyone, no sticky bit", (root / "shared").string(), "", "(mode 0777, no sticky bit)"},
        {"a private folder under an open one", (root / "shared" / "mine").string(), "",
         (root / "shared").string() + " lets others rename"},
        {"a link into an open one", (root / "own" / "into-shared").string(), "",
         (root / "shared").string() + " lets others rename"},
        {"group write", (root / "group").string(), "", "(mode 0770, no sticky bit)"},
        {"not a folder", (root / "file").string(), "", "is not a folder"},
        {"missing", (root / "missing").string(), "", "No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto judged = HeldFolder::open_private(c.base);
        if (!c.resolved.empty()) {
            ASSERT_TRUE(judged) << judged.error().display();
            EXPECT_EQ(judged->path(), c.resolved);
        } else {
            ASSERT_FALSE(judged) << judged->path();
            EXPECT_NE(judged.error().display().find(c.why), std::string::npos) << judged.error().display();
        }
    }
    // Giving a folder to another user needs root. This comes after the loop because the cases
    // there need the folder to belong to the user running the test.
    if (::geteuid() == 0) {
        // Another user's folder, however closed.
        ASSERT_EQ(::chown((root / "own").c_str(), 12345, 12345), 0);
        auto theirs = HeldFolder::open_private((root / "own").string());
        ASSERT_FALSE(theirs);
        EXPECT_NE(theirs.error().display().find("belongs to another user (uid 12345)"), std::string::npos);
    }
}

TEST_F(ReporterSettingsTest, SocketLengthCountsReplacementCharacters) {
    // One invalid byte becomes U+FFFD (3 bytes): 98 raw bytes measure 100.
    const std::string sock = "/reporter.sock";
    // One slash, one bad byte, 82 times d and 14 bytes of socket name are 98 raw bytes. The
    // returned path has size 100, so it holds the replacement character and not the raw byte.
    const std::string dir = "/\xff" + std::string(98 - sock.size() - 2, 'd');
    EXPECT_EQ(reporter_socket_path(dir, "a1b2c3d4").size(), 100u);
    EXPECT_NE(socket_fallback_notice(dir + "e", "/tmp/s").find("(101 bytes)"), std::string::npos);
}

}  // namespace
}  // namespace velmora
