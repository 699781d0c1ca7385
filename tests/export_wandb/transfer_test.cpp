// The two transfers against the fake W&B: who gets the key, the retry
// table, expired presigned URLs, cut bodies and the files left behind.

#include <filesystem>
#include <fstream>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "basics/sha256.hpp"
#include "export_wandb/download.hpp"
#include "export_wandb/wandb_test_support.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::FakeWandbProcess;
using testing::run_coro;
namespace fs = std::filesystem;

// The empty braces are the end iterator, so the stream is read to its end. A file that cannot be
// opened gives an empty string and no error, which the comparisons with non-empty text still
// catch.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Gives each test the run E/P on the fake, a client whose diagnostics land in events_, and a
// folder path of its own process. The folder itself is not made here: stream() makes it, and a
// test that writes into it first has to create it.
class Transfer : public testing::WandbTest {
protected:
    void SetUp() override {
        WandbTest::SetUp();
        // The process id keeps test programs running side by side apart. Tests inside one process
        // share the path, which is why the folder is removed here as well as in TearDown.
        dir_ = fs::temp_directory_path() / ("wandb-transfer-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fake().add_runs("E", "P", 1);
        // The sink captures this fixture, so the client must not emit after the fixture is gone.
        // The call hands back a client, and the sink counts only once that is assigned to client_.
        client_ = with_download_diagnostics(
            client_, std::make_shared<const std::function<void(const DownloadDiagnostic&)>>(
                         [this](const DownloadDiagnostic& d) { events_.push_back(d); }));
    }
    void TearDown() override {
        WandbTest::TearDown();
        // Runs after each test of this fixture, so any new test that emits diagnostics is checked
        // for a leaked signature as well. It sees only the events still held at the end; a test
        // that clears events_ takes the earlier ones out of this check.
        for (const auto& e : events_) EXPECT_EQ(json_compact(e.fields).find("X-Amz-Signature"), std::string::npos);
        fs::remove_all(dir_);
    }
    std::string api_url(const std::string& key) { return fake().url() + "/files/" + key; }
    // To `p` below dir_, held as an export holds its run folder.
    DownloadResult<std::uint64_t> stream(const std::string& url, const fs::path& p, mode_t mode = 0666) {
        // HeldFolder::open gets a folder that exists; creating it again on a later call in the
        // same test does nothing.
        fs::create_directories(dir_);
        auto held = HeldFolder::open(dir_);
        EXPECT_TRUE(held.ok());
        // The transfer takes its target relative to the held folder, so p has to lie below dir_:
        // dir_/a/b/f.bin is passed as a/b/f.bin. The held folder stays alive here until run_coro
        // has the result.
        return run_coro(stream_wandb_file_to_path(client_, url, *held, p.lexically_relative(dir_), mode));
    }

    fs::path dir_;
    std::vector<DownloadDiagnostic> events_;
};

// The same bytes are fetched from three origins. The download succeeds from each, and the
// Authorization header is present only on the request to the API origin.
TEST_F(Transfer, KeyGoesOnlyToTheBaseOrigin) {
    std::string key = fake().add_file("run-0000", "f.bin", "payload");
    struct Case {
        std::string url;
        const char* server;
        bool with_key;
    };
    // The URLs are built before the loop resets the fake, so the API and foreign rows rely on
    // add_file giving the same key again for the same run and name.
    const Case cases[] = {
        {api_url(key), "api", true},
        {fake().presign(key), "storage", false},
        {fake().foreign_url() + "/files/" + key, "foreign", false},
    };
    for (const auto& c : cases) {
        // The reset empties the request lists, so the count of one below belongs to this row
        // alone. It takes the run and the file with it, and both are added again.
        fake().reset();
        fake().add_runs("E", "P", 1);
        key = fake().add_file("run-0000", "f.bin", "payload");
        std::string url = c.url;
        // The presigned URL is minted again for the file added after the reset; the one in the
        // table only marks the row.
        if (std::string(c.server) == "storage") url = fake().presign(key);
        auto r = run_coro(download_wandb_file_bytes(client_, url));
        ASSERT_TRUE(r.ok()) << c.server << ": " << r.error().display();
        EXPECT_EQ(r.value(), "payload");
        auto reqs = fake().requests_of(c.server);
        ASSERT_EQ(reqs.size(), 1u) << c.server;
        auto auth = FakeWandbProcess::header(reqs[0], "Authorization");
        EXPECT_EQ(auth.has_value(), c.with_key) << c.server;
        if (c.with_key) { EXPECT_EQ(*auth, client_.basic_auth()); }
    }
}

// The header has to be decided for each hop and not once per download: the first request goes to
// the API with the key, and the redirect then leads to a host that must not see it.
TEST_F(Transfer, RedirectToAnotherHostDropsTheKey) {
    std::string key = fake().add_file("run-0000", "f.bin", "payload");
    // A script is a JSON array with one step per request, here the single step of a redirect. Once
    // the steps are used up the fake serves the file normally.
    fake().script("file:" + key, json_compact(Json::array({{{"redirect", fake().foreign_url() + "/files/" + key}}})));
    auto r = stream(api_url(key), dir_ / "a" / "b" / "f.bin");
    ASSERT_TRUE(r.ok()) << r.error().display();
    // The value of a streamed download is the number of bytes written, 7 for "payload".
    EXPECT_EQ(r.value(), 7u);
    EXPECT_EQ(read_file(dir_ / "a" / "b" / "f.bin"), "payload");
    auto api = fake().requests_of("api");
    auto foreign = fake().requests_of("foreign");
    ASSERT_EQ(api.size(), 1u);
    ASSERT_EQ(foreign.size(), 1u);
    EXPECT_TRUE(FakeWandbProcess::header(api[0], "Authorization").has_value());
    EXPECT_FALSE(FakeWandbProcess::header(foreign[0], "Authorization").has_value());
}

// An expired URL cannot recover by waiting, so the 403 from storage ends the transfer after one
// request. It has an error kind of its own, which lets a caller tell it from other failures and
// ask for a new URL.
TEST_F(Transfer, ExpiredPresignedUrlFailsAtOnceAndLeavesNoFile) {
    std::string key = fake().add_file("run-0000", "f.bin", "payload");
    std::string url = fake().presign(key);
    fake().expire(key);
    auto r = stream(url, dir_ / "f.bin");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, DownloadError::Kind::PresignedUrlExpired);
    // Everything after the question mark carries the signature, so the message may show only the
    // part before it.
    std::string shown = url.substr(0, url.find('?')) + "?<redacted_query>";
    EXPECT_EQ(r.error().display(), "Presigned download URL expired: " + shown);
    EXPECT_FALSE(fs::exists(dir_ / "f.bin"));
    EXPECT_EQ(fake().requests_of("storage").size(), 1u);
    ASSERT_EQ(events_.size(), 1u);
    EXPECT_EQ(events_[0].message, "W&B presigned download URL returned auth failure");
    const Json& f = events_[0].fields;
    std::vector<std::string> keys;
    for (auto it = f.begin(); it != f.end(); ++it) keys.push_back(it.key());
    // Json keeps the order of insertion, so this pins the order of the fields as well as their
    // names. A new field has to be added at the matching place in this list.
    EXPECT_EQ(keys, (std::vector<std::string>{"url", "urlKind", "storageProvider", "host", "path", "operation",
                                              "httpStatus", "httpStatusText", "responseHeaders"}));
    EXPECT_EQ(f["operation"], "stream_to_file");
    EXPECT_EQ(f["httpStatus"], 403);
    EXPECT_EQ(f["httpStatusText"], "Forbidden");
    EXPECT_TRUE(f["responseHeaders"].contains("server"));
    EXPECT_EQ(f["responseHeaders"]["x-amz-request-id"], "req-exp");
}

// Each row scripts the answers of the fake and pins the waits, the number of requests, the error
// text and the diagnostic. 429 and the 5xx statuses shown are tried again, up to four requests in
// all, while 403, 404 and 410 end the download at once.
TEST_F(Transfer, StatusTable) {
    struct Case {
        const char* steps;
        std::vector<Clock::duration> waits;
        std::size_t requests;
        std::string error;  // "{url}" stands for the redacted URL; empty: success
        const char* event;  // diagnostic message, or empty for none
    };
    // Plain retries wait 1, 2 and 4 seconds. A whole number in Retry-After replaces the wait and
    // carries into the next one: after 30 s the following 503 waits 16 s, where the second plain
    // wait is 2 s. A fraction such as 2.5 or a date is not taken, and the wait stays at 1 s.
    const Case cases[] = {
        {"[503, 503, 503, 503]", {1s, 2s, 4s}, 4, "Download failed after max retries: {url}", ""},
        {"[500, 502, 429]", {1s, 2s, 4s}, 4, "", ""},
        {R"([{"status": 429, "retry_after": "30"}, 503])", {30s, 16s}, 3, "", ""},
        {R"([{"status": 429, "retry_after": "2.5"}])", {1s}, 2, "", ""},
        {R"([{"status": 429, "retry_after": "Wed, 21 Oct 2015 07:28:00 GMT"}])", {1s}, 2, "", ""},
        {"[404]", {}, 1, "Download failed (404 Not Found): {url}", "W&B download URL returned 404"},
        {"[410]", {}, 1, "Download failed (410 Gone): {url}", ""},
        {"[403]", {}, 1, "Download failed (403 Forbidden): {url}", "W&B authenticated download URL returned auth failure"},
    };
    for (const auto& c : cases) {
        fake().reset();
        fake().add_runs("E", "P", 1);
        std::string key = fake().add_file("run-0000", "f.bin", "payload");
        fake().script("file:" + key, c.steps);
        // A clock records its sleeps, so each row needs a new one, and the client has to be
        // pointed at it too. With the old clock the waits of earlier rows would be compared again.
        clock_ = std::make_shared<ManualClock>();
        client_.clock = clock_;
        // Drops the events of the row before, so that the count below is 0 or 1 for this row.
        events_.clear();
        fs::remove_all(dir_);
        // The query has no signing parameter, so the URL still counts as an authenticated one, as
        // the event of the 403 row shows. The token must not turn up in the error text.
        std::string url = api_url(key) + "?token=secret";
        auto r = stream(url, dir_ / "f.bin");
        std::string shown = api_url(key) + "?<redacted_query>";
        if (c.error.empty()) {
            EXPECT_TRUE(r.ok()) << c.steps << ": " << r.error().display();
        } else {
            ASSERT_FALSE(r.ok()) << c.steps;
            std::string want = c.error;
            // Five is the length of the marker. A row with an error text must contain {url}, or
            // find gives npos and replace throws.
            want.replace(want.find("{url}"), 5, shown);
            EXPECT_EQ(r.error().display(), want) << c.steps;
            EXPECT_FALSE(fs::exists(dir_ / "f.bin")) << c.steps;
        }
        EXPECT_EQ(sleeps(), c.waits) << c.steps;
        EXPECT_EQ(fake().requests_of("api").size(), c.requests) << c.steps;
        // The event is an empty string and never null, so looking at its first character tells
        // whether one is expected. Retried statuses and 410 emit none.
        EXPECT_EQ(events_.size(), *c.event ? 1u : 0u) << c.steps;
        if (*c.event && !events_.empty()) { EXPECT_EQ(events_[0].message, c.event); }
    }
}

// Both transfers share the retry rules and differ only in the word "bytes" or "file" in the
// warning. The script is set twice because the first download uses up both of its steps.
TEST_F(Transfer, WarningsNameTheVariant) {
    std::string key = fake().add_file("run-0000", "f.bin", "payload");
    fake().script("file:" + key, "[503, 429]");
    ASSERT_TRUE(run_coro(download_wandb_file_bytes(client_, api_url(key))).ok());
    fake().script("file:" + key, "[503, 429]");
    ASSERT_TRUE(stream(api_url(key), dir_ / "f.bin").ok());
    EXPECT_EQ(logs(), (std::vector<std::string>{"WARN Server error 503 Service Unavailable downloading bytes, retrying...",
                                                "WARN Rate limited downloading bytes, retrying...",
                                                "WARN Server error 503 Service Unavailable downloading file, retrying...",
                                                "WARN Rate limited downloading file, retrying..."}));
}

TEST_F(Transfer, CutBodyIsRetriedAndTheFileIsWhole) {
    std::string data;
    // The letters run a, h, o, v, c and so on, with a period of 26 bytes. Bytes left over from the
    // cut attempt would therefore show up in the size or in the digest.
    for (int i = 0; i < 200000; ++i) data += static_cast<char>('a' + (i * 7) % 26);
    std::string key = fake().add_file("run-0000", "big.bin", data);
    std::string url = fake().presign(key);
    // Only the first answer is cut, after 1000 bytes; the second request gets the whole body. The
    // retry has to begin the file anew, since appending would give more than 200000 bytes.
    fake().script("storage:" + key, R"([{"cut": 1000}])");
    fs::create_directories(dir_);
    { std::ofstream(dir_ / "big.bin") << "old content that is replaced"; }
    auto r = stream(url, dir_ / "big.bin");
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(r.value(), data.size());
    EXPECT_EQ(sha256_hex(read_file(dir_ / "big.bin")), sha256_hex(data));
    EXPECT_EQ(sleeps(), (std::vector<Clock::duration>{1s}));
    auto lines = logs();
    ASSERT_EQ(lines.size(), 1u);
    // A match at position 0 is a prefix test, as the text after the colon comes from the read
    // error itself. Attempts are counted from 0, so the first failure reads "attempt 0".
    EXPECT_EQ(lines[0].rfind("WARN Download read error (attempt 0): ", 0), 0u) << lines[0];
}

TEST_F(Transfer, CutOnEveryAttemptEndsWithReadErrorAndNoFile) {
    std::string key = fake().add_file("run-0000", "big.bin", std::string(100000, 'x'));
    std::string url = fake().presign(key);
    // Eight cuts serve two downloads of four attempts each. With fewer steps the fake would go
    // back to whole answers, and the second download would succeed.
    const char* cuts = R"([{"cut": 10}, {"cut": 10}, {"cut": 10}, {"cut": 10}, {"cut": 10}, {"cut": 10}, {"cut": 10}, {"cut": 10}])";
    fake().script("storage:" + key, cuts);
    auto r = stream(url, dir_ / "big.bin");
    ASSERT_FALSE(r.ok());
    // Streaming to a file reports "Read error", while the download into memory further down
    // reports "Read failed". Callers and tests that match on the text need the right one of the
    // two.
    EXPECT_EQ(r.error().display().rfind("Read error: ", 0), 0u) << r.error().display();
    EXPECT_EQ(r.error().display().find("X-Amz"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir_ / "big.bin"));
    // Three waits mean four attempts: no wait follows the last failure.
    EXPECT_EQ(sleeps(), (std::vector<Clock::duration>{1s, 2s, 4s}));
    auto bytes = run_coro(download_wandb_file_bytes(client_, url));
    ASSERT_FALSE(bytes.ok());
    EXPECT_EQ(bytes.error().display().rfind("Read failed: ", 0), 0u) << bytes.error().display();
}

// The import job's downloads are private to it, whatever the umask.
TEST_F(Transfer, TheFileIsMadeWithTheModeAsked) {
    std::string key = fake().add_file("run-0000", "f.bin", "payload");
    // The second round finds f.bin from the first one, made with mode 0600, and must still end at
    // 0644. The mode comes from the call and not from the file that is replaced.
    for (const mode_t mode : {mode_t(0600), mode_t(0644)}) {
        // A umask of 022 clears only the write bits of group and others, which neither mode has,
        // so both must come out unchanged. The umask belongs to the whole process and is put back
        // right after the transfer, before any check can leave the test.
        const mode_t before = ::umask(022);
        auto r = stream(api_url(key), dir_ / "f.bin", mode);
        ::umask(before);
        ASSERT_TRUE(r.ok()) << r.error().display();
        struct stat st {};
        ASSERT_EQ(::stat((dir_ / "f.bin").c_str(), &st), 0);
        // The mask drops the file type bits of st_mode and keeps the permission bits together with
        // setuid, setgid and sticky.
        EXPECT_EQ(st.st_mode & 07777, mode);
    }
}

// A body of zero bytes is a success like any other: the missing parent folder and the file are
// both made, although nothing is ever written.
TEST_F(Transfer, EmptyBodyGivesEmptyFile) {
    std::string key = fake().add_file("run-0000", "empty", "");
    auto r = stream(api_url(key), dir_ / "deep" / "empty");
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(r.value(), 0u);
    EXPECT_TRUE(fs::exists(dir_ / "deep" / "empty"));
}

TEST_F(Transfer, TargetThatCannotBeCreated) {
    std::string key = fake().add_file("run-0000", "f", "payload");
    fs::create_directories(dir_);
    { std::ofstream(dir_ / "plain") << "x"; }
    // "plain" is a regular file, so no folder can be made below it, and the failure comes before
    // the target file is tried.
    auto mk = stream(api_url(key), dir_ / "plain" / "sub" / "f");
    ASSERT_FALSE(mk.ok());
    EXPECT_EQ(mk.error().display().rfind("mkdir failed: ", 0), 0u) << mk.error().display();
    fs::create_directories(dir_ / "isdir");
    auto cr = stream(api_url(key), dir_ / "isdir");
    ASSERT_FALSE(cr.ok());
    // The parent exists here but the name is taken by a folder. The text ends with the system's
    // message and number, 21 being EISDIR on Linux.
    EXPECT_EQ(cr.error().display(), "Create file failed: " + (dir_ / "isdir").string() + ": Is a directory (os error 21)");
}

// Folders are made for a 2xx answer only: a refused or missing file leaves
// no empty media/images/ behind.
TEST_F(Transfer, RefusedDownloadLeavesNoFolders) {
    std::string key = fake().add_file("run-0000", "f", "payload");
    // The script holds one 404 only, so the second download of the same URL succeeds and shows
    // that the folders are made then.
    fake().script("file:" + key, "[404]");
    auto missing = stream(api_url(key), dir_ / "media" / "images" / "f.png");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().kind, DownloadError::Kind::HttpStatus);
    EXPECT_FALSE(fs::exists(dir_ / "media")) << "a failed download made its folders";
    auto fine = stream(api_url(key), dir_ / "media" / "images" / "f.png");
    ASSERT_TRUE(fine.ok()) << fine.error().display();
    EXPECT_EQ(read_file(dir_ / "media" / "images" / "f.png"), "payload");
}

// A link planted at the name a download goes to (a history segment, a
// media file) is replaced by the download, never written through: the file
// it names keeps its bytes.
TEST_F(Transfer, PlantedLinkIsReplacedNotFollowed) {
    std::string key = fake().add_file("run-0000", "f", "service bytes");
    const fs::path victim = dir_ / "victim";
    // The order of the two names matters to the count at the end of the loop. P/run-0000 holds one
    // entry in the first round; with the media path first it would hold the media folder as well.
    for (const fs::path rel : {"P/run-0000/history_0.parquet", "P/run-0000/media/images/a.png"}) {
        SCOPED_TRACE(rel.string());
        fs::create_directories((dir_ / rel).parent_path());
        { std::ofstream(victim, std::ios::binary) << "victim's own"; }
        fs::create_symlink(victim, dir_ / rel);
        auto r = stream(api_url(key), dir_ / rel);
        ASSERT_TRUE(r.ok()) << r.error().display();
        EXPECT_EQ(r.value(), 13u);
        EXPECT_EQ(read_file(victim), "victim's own");
        // is_symlink looks at the name itself. Reading through the name would not be enough, as a
        // link that was kept would be followed.
        EXPECT_FALSE(fs::is_symlink(dir_ / rel));
        EXPECT_EQ(read_file(dir_ / rel), "service bytes");
        // Nothing left beside it.
        EXPECT_EQ(std::distance(fs::directory_iterator((dir_ / rel).parent_path()), fs::directory_iterator()), 1);
    }
}

TEST_F(Transfer, BytesRefusesBodiesOver64MiB) {
    // One byte over the limit: 64 << 20 is 67108864, and the body has 67108865.
    std::string key = fake().add_file("run-0000", "huge", std::string((64u << 20) + 1, 'h'));
    auto r = run_coro(download_wandb_file_bytes(client_, api_url(key)));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), "Download of " + api_url(key) + " is larger than 64 MiB");
    // A body that is too large would be so again, so the refusal is not retried.
    EXPECT_EQ(fake().requests_of("api").size(), 1u);
}

}  // namespace
}  // namespace velmora
