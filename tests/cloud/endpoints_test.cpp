// The endpoint operations against the fake service: bodies, replies, and
// what the service ends up holding.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "cloud/bulk_upload.hpp"
#include "cloud/file_uploads.hpp"
#include "cloud/ingest_test_support.hpp"
#include "cloud/media_upload.hpp"
#include "cloud/run_config.hpp"
#include "cloud/run_registration.hpp"
#include "cloud/run_writes.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::run_coro;

// Adds a scratch folder to the fake service, for the tests that upload files. Requests are looked
// up by arrival order, so an index in a test depends on every earlier call and retry since the
// last reset.
class Endpoints : public testing::IngestTest {
protected:
    void SetUp() override {
        IngestTest::SetUp();
        // The process id keeps test processes that run at the same time out of each other's
        // folder.
        dir_ = std::filesystem::temp_directory_path() / ("ingest-endpoints-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::filesystem::path write_file(const std::string& name, const std::string& data) {
        auto p = dir_ / name;
        // The stream is a temporary, closed at the end of this statement, so the data is in the
        // file before the path is returned.
        std::ofstream(p, std::ios::binary) << data;
        return p;
    }
    std::vector<std::string> paths() {
        std::vector<std::string> out;
        for (const auto& r : fake().requests()) out.push_back(r["method"].get<std::string>() + " " +
                                                               r["path"].get<std::string>());
        return out;
    }
    // Parsed form, for checks on single members. Where the order of members or the spelling of a
    // number matters, tests compare raw_body_of instead.
    Json body_of(std::size_t i) { return Json::parse(fake().requests()[i]["body"].get<std::string>()); }
    std::string raw_body_of(std::size_t i) { return fake().requests()[i]["body"]; }
    HeldFolder held() const {
        auto folder = HeldFolder::open(dir_);
        // ASSERT_TRUE cannot be used in a function that returns a value, so a failed open is
        // recorded here and an empty HeldFolder is handed back.
        EXPECT_TRUE(folder);
        return folder ? *folder : HeldFolder();
    }

    std::filesystem::path dir_;
};

TEST_F(Endpoints, InitBodyMembersInOrder) {
    InitRunInputs in;
    in.run_id = "r";
    in.project = "p";
    in.name = "n";
    in.tags = Json::object();
    // Unset members are left out of the body, and so is an empty tags object.
    EXPECT_EQ(build_init_run_payload(in), R"({"run_id":"r","project":"p","name":"n"})");

    in.auto_expire_seconds = 60;
    in.started_at = 1700;
    in.tags = Json::parse(R"({"a":"b"})");
    in.notes = "no";
    in.group = "g";
    in.job_type = "train";
    in.config = sanitize_config(Json::parse(R"({"lr":0.5})"));
    in.parent_run_id = "parent";
    in.fork_step = 7;
    // A null that was set is different from a member that was not: it is sent as null.
    in.provenance_metadata = Json(nullptr);
    // Only values of the expected type get through. hostname and program are strings and are sent;
    // the null gpu, the gpu_count of -1 and the numeric workdir are dropped without an error. In
    // git, dirty must be a boolean, so "yes" is dropped too.
    in.sys = Json::parse(R"({"gpu":null,"hostname":"h","gpu_count":-1,"program":"t.py","workdir":5})");
    in.git = Json::parse(R"({"dirty":"yes","commit":"c","remote":"o"})");
    EXPECT_EQ(build_init_run_payload(in),
              R"({"run_id":"r","project":"p","name":"n","auto_expire_seconds":60,"started_at":1700,)"
              R"("tags":{"a":"b"},"notes":"no","group":"g","job_type":"train","config":{"lr":0.5},)"
              R"("parent_run_id":"parent","fork_step":7,"provenance_metadata":null,"sys_hostname":"h",)"
              R"("sys_program":"t.py","git_commit":"c","git_remote":"o"})");
    // sys given as an array adds no members and does not fail the call.
    in.sys = Json::parse(R"(["h"])");
    in.git = Json::parse(R"({"dirty":true})");
    Json b = Json::parse(build_init_run_payload(in));
    EXPECT_FALSE(b.contains("sys_hostname"));
    EXPECT_EQ(b["git_dirty"], true);
}

TEST_F(Endpoints, InitRunAndImportInitSendTheirOwnMembers) {
    // One set of inputs serves both calls, with members filled that only one of them sends. This
    // shows that each call picks its own and ignores the rest.
    InitRunInputs in;
    in.run_id = "r1";
    in.project = "p";
    in.name = "n";
    in.fork_step = 3;
    in.auto_expire_seconds = 5;
    in.provenance_metadata = Json::parse(R"({"source":"wandb"})");
    auto reply = run_coro(init_run(client_, in));
    ASSERT_TRUE(reply.ok()) << reply.error().display();
    EXPECT_EQ(reply->storage_key, "sk-r1");
    EXPECT_EQ(reply->generation, 1u);
    EXPECT_FALSE(body_of(0).contains("provenance_metadata"));
    EXPECT_EQ(body_of(0)["fork_step"], 3);

    auto again = run_coro(post_import_run_init(client_, in));
    ASSERT_TRUE(again.ok());
    // The same run is initialised a second time, so the service answers with the next generation.
    EXPECT_EQ(again->generation, 2u);
    Json b = body_of(1);
    EXPECT_FALSE(b.contains("fork_step"));
    EXPECT_FALSE(b.contains("auto_expire_seconds"));
    EXPECT_EQ(b["provenance_metadata"]["source"], "wandb");

    // The reply has every member, so the refusal can come only from ok being false, not from
    // decoding.
    fake().script("/ingest/init", R"([{"status":200,"body":{"ok":false,"generation":1,"externalId":"e","storageKey":"k"}}])");
    auto refused = run_coro(init_run(client_, in));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().display(), "/ingest/init returned ok=false");

    // Here ok is true but externalId is absent; the error names both the endpoint and the missing
    // field.
    fake().script("/ingest/init", R"([{"status":200,"body":{"ok":true,"generation":1,"storageKey":"k"}}])");
    auto invalid = run_coro(init_run(client_, in));
    ASSERT_FALSE(invalid.ok());
    EXPECT_EQ(invalid.error().display(),
              "Invalid /ingest/init response: error decoding response body: missing field `externalId`");
}

TEST_F(Endpoints, BatchIdsCheckedByTheServiceAndAppliedOnce) {
    fake().add_run("r1", "storage-1", 2);
    std::string scalars = "storage-1\tloss\t1\t0.500000\t1.000\nstorage-1\tloss\t2\t0.250000\t2.000\n";
    BatchCounts counts{2, 2, 60, 0, 0};
    auto st = run_coro(post_ingest_batch(client_, "r1", "storage-1", 2, scalars, "", counts));
    ASSERT_TRUE(st.ok()) << st.error().display();
    // The same batch again (a retry after a lost reply) is not applied twice.
    auto again = run_coro(post_ingest_batch(client_, "r1", "storage-1", 2, scalars, "", counts));
    ASSERT_TRUE(again.ok());
    Json state = fake().state();
    EXPECT_EQ(state["datapoints"].size(), 2u);
    // Both posts carry the same rows under the same key, so they have the same batch id. The
    // service keeps one id and two rows, not four.
    EXPECT_EQ(state["applied_batch_ids"].size(), 1u);

    std::string body = raw_body_of(0);
    // The raw text is cut just before the rows to check the opening bytes exactly, without
    // repeating the escaped TSV.
    EXPECT_EQ(body.substr(0, body.find("\"datapoints_tsv\"")), R"({"run_id":"r1","generation":2,)");
    Json b = body_of(0);
    std::vector<std::string> keys;
    for (auto it = b.begin(); it != b.end(); ++it) keys.push_back(it.key());
    // Iteration follows the order in the body. With no histogram rows, neither their text nor
    // their batch id is sent, though the counts still are.
    EXPECT_EQ(keys, (std::vector<std::string>{"run_id", "generation", "datapoints_tsv", "datapoints_batch_id",
                                              "buffered_step_count", "scalar_row_count", "scalar_bytes",
                                              "histogram_row_count", "histogram_bytes"}));

    // A wrong storage key makes ids the service rejects (400, not retried).
    auto wrong = run_coro(post_ingest_batch(client_, "r1", "other-key", 2, scalars, "h\t1\n", std::nullopt));
    ASSERT_FALSE(wrong.ok());
    // Two accepted posts and one refused make three requests; a retry of the 400 would make more.
    EXPECT_EQ(fake().requests().size(), 3u);

    auto hist = run_coro(post_ingest_batch(client_, "r1", "storage-1", 2, "", "storage-1\th\t1\t[0,1]\t[3]\t1.000\n",
                                           std::nullopt));
    ASSERT_TRUE(hist.ok()) << hist.error().display();
    Json hb = body_of(3);
    // With histograms alone, the scalar text is still sent, as an empty string. Passing no counts
    // leaves the count members out.
    EXPECT_EQ(hb["datapoints_tsv"], "");
    EXPECT_TRUE(hb.contains("histograms_batch_id"));
    EXPECT_FALSE(hb.contains("scalar_row_count"));
    EXPECT_EQ(fake().state()["histograms"].size(), 1u);
}

TEST_F(Endpoints, WriteReplyChecks) {
    fake().add_run("r1", "k");
    struct Case {
        const char* script;
        const char* error;
    };
    // A null error marks a case that must succeed: snapshot_ok being false does not fail the
    // write, while ok being false does.
    for (Case c : {Case{R"([{"status":200,"body":{"ok":true,"snapshot_ok":false}}])", nullptr},
                   Case{R"([{"status":200,"body":{"ok":false}}])", "/ingest/batch returned ok=false"},
                   Case{R"([{"status":200,"body":"not json"}])", "Invalid /ingest/batch response: "}}) {
        fake().script("/ingest/batch", c.script);
        auto st = run_coro(post_ingest_batch(client_, "r1", "k", 1, "", "", std::nullopt));
        if (c.error == nullptr) {
            EXPECT_TRUE(st.ok());
        } else {
            ASSERT_FALSE(st.ok());
            // rfind with position 0 tests for a prefix, which leaves the JSON parser's own wording
            // after it unchecked.
            EXPECT_EQ(st.error().display().rfind(c.error, 0), 0u) << st.error().display();
        }
    }
    // One first attempt and three retries use up the four replies. The error reports the last one,
    // which is why only that reply has a body.
    fake().script("/ingest/batch", R"([500, 500, 500, {"status":500,"body":"x"}])");
    auto failed = run_coro(post_ingest_batch(client_, "r1", "k", 1, "", "", std::nullopt));
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().display(), client_.url("/ingest/batch") + " error 500 Internal Server Error: x");
}

TEST_F(Endpoints, StopSnapshotAndConfigBodies) {
    Json stop = Json::parse(R"({"kind":"finished","at":1,"payload":{}})");
    ASSERT_TRUE(run_coro(post_run_stop(client_, "r1", stop)).ok());
    EXPECT_EQ(raw_body_of(0), R"({"run_id":"r1","stop":{"kind":"finished","at":1,"payload":{}}})");
    // The snapshot call succeeds on status 200 even though the body is not JSON.
    fake().script("/ingest/snapshot", R"([{"status":200,"body":"anything"}])");
    ASSERT_TRUE(run_coro(post_run_snapshot(client_, Json::parse(R"({"run_id":"r1","x":1.0})"))).ok());
    EXPECT_EQ(raw_body_of(1), R"({"run_id":"r1","x":1.0})");

    Json big = Json::object();
    // 1001 fields are too many for the config, so the whole object is replaced by a short text.
    // The 2000 metric definitions below go through unchanged, as that rule is not applied to them.
    for (int i = 0; i < 1001; ++i) big["k" + std::to_string(i)] = i;
    Json defs = Json::object();
    for (int i = 0; i < 2000; ++i) defs["m" + std::to_string(i)] = i;
    // Clears earlier lines so that the count below covers this call alone.
    testing::LogCapture::instance().clear();
    ASSERT_TRUE(run_coro(post_run_config(client_, "r1", big, defs)).ok());
    Json cfg = body_of(2);
    EXPECT_EQ(cfg["config"], "[removed: object with 1001 fields]");
    EXPECT_EQ(cfg["metric_definitions"].size(), 2000u);
    auto lines = logs();
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "WARN Run r1: config sanitized to fit Convex limits (oversized arrays/objects replaced)"),
              1);
    // A null config is sent as null, while absent metric definitions leave their member out.
    ASSERT_TRUE(run_coro(post_run_config(client_, "r1", Json(nullptr), std::nullopt)).ok());
    EXPECT_EQ(raw_body_of(3), R"({"run_id":"r1","config":null})");
}

TEST_F(Endpoints, ConsoleLogUploadPresignPutRegister) {
    write_file("output.log", "line 1\nline 2\n");
    // The file name is relative to the held folder; the error for a missing file further down
    // shows the two joined.
    auto st = run_coro(upload_console_log(client_, "r1", "sk1", held(), "output.log"));
    ASSERT_TRUE(st.ok()) << st.error().display();
    // Request 1, between these two, is the PUT of the bytes.
    EXPECT_EQ(paths()[0], "POST /ingest/file/presign");
    EXPECT_EQ(paths()[2], "POST /ingest/log/register");
    EXPECT_EQ(raw_body_of(0), R"({"run_id":"r1","storage_key":"sk1","file_kind":"console_log","content_type":"text/plain"})");
    EXPECT_EQ(raw_body_of(2), R"({"run_id":"r1","storage_key":"sk1"})");
    Json uploads = fake().state()["uploads"];
    ASSERT_EQ(uploads.size(), 1u);
    std::string key = uploads.begin().key();
    EXPECT_EQ(fake().upload(key), "line 1\nline 2\n");
    EXPECT_EQ(logs().back(), "INFO Uploaded console log: " + key);

    // An empty diff is a PUT of zero bytes, then registered.
    fake().reset();
    write_file("diff.patch", "");
    const std::filesystem::path empty = "diff.patch";
    ASSERT_TRUE(run_coro(upload_git_diff(client_, "r1", "sk1", held(), empty)).ok());
    EXPECT_EQ(paths()[2], "POST /ingest/diff/register");

    // A missing file: presigned, then nothing more.
    fake().reset();
    // The presign comes before the file is opened, so a missing file still costs one request but
    // never leads to a PUT or a register.
    auto missing = run_coro(upload_console_log(client_, "r1", "sk1", held(), "nope.log"));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().display(), "Failed to read log file " + (dir_ / "nope.log").string() +
                                             ": No such file or directory (os error 2)");
    EXPECT_EQ(paths(), (std::vector<std::string>{"POST /ingest/file/presign"}));

    fake().reset();
    // A reply with a put_url but no s3_key is refused by name.
    fake().script("/ingest/file/presign", R"([{"status":200,"body":{"put_url":"u"}}])");
    auto no_key = run_coro(upload_git_diff(client_, "r1", "sk1", held(), empty));
    EXPECT_EQ(no_key.error().display(), "Missing s3_key in presign response");

    // Four 503 replies use up every attempt, and the final error says which upload failed as well
    // as the status.
    fake().script("PUT /_upload", R"([503, 503, 503, 503])");
    auto put_failed = run_coro(upload_git_diff(client_, "r1", "sk1", held(), empty));
    ASSERT_FALSE(put_failed.ok());
    EXPECT_EQ(put_failed.error().display().rfind("Tigris diff upload failed: PUT upload error 503 Service Unavailable: ", 0),
              0u);
}

TEST_F(Endpoints, MediaFileStreamedWithItsLength) {
    std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(20000, 'p');
    auto path = write_file("img.png", png);
    MediaItem item;
    item.run_id = "r1";
    item.storage_key = "sk1";
    item.step = 5;
    item.key = "samples";
    item.media_type = "image";
    item.width = 4;
    item.height = 3;
    // Negative zero must be registered as 0.0, not -0.0; the raw body below checks the spelling.
    item.duration_seconds = -0.0;
    // Three PUTs follow the presign, so they are requests 1 to 3 and the register is request 4.
    fake().script("PUT /_upload", R"([503, 503, 200])");
    // The test opens the descriptor and closes it after the upload returns. It must stay open
    // until then, because each attempt reads from it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto out = run_coro(upload_open_media_file(client_, item, sniff_media_content_type(png), fd, path));
    ::close(fd);
    ASSERT_TRUE(out.ok()) << out.error().display();
    EXPECT_EQ(out->size_bytes, png.size());
    EXPECT_EQ(out->put_ms, 3000u);  // the waits of 1 s and 2 s count
    EXPECT_EQ(out->register_timings.register_worker_total_ms, std::optional<std::uint64_t>(12));
    EXPECT_EQ(out->register_timings.convex_mutation_ms, std::optional<std::uint64_t>(2));
    EXPECT_EQ(raw_body_of(0), R"({"run_id":"r1","storage_key":"sk1","step":5,"key":"samples","media_type":"image","content_type":"image/png"})");
    // A caption that was never set is sent as an empty string, while width and height are sent
    // because they were given.
    EXPECT_EQ(raw_body_of(4), R"({"run_id":"r1","storage_key":"sk1","step":5,"key":"samples","media_type":"image","caption":"","duration_seconds":0.0,"width":4,"height":3})");
    // The third PUT, the one that succeeded. Its Content-Length is the full size, so a retry does
    // not send just a remainder.
    Json put = fake().requests()[3];
    EXPECT_EQ(put["headers"][1], Json::array({"Content-Type", "image/png"}));
    EXPECT_EQ(put["headers"][2], Json::array({"Content-Length", std::to_string(png.size())}));
    Json uploads = fake().state()["uploads"];
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(fake().upload(uploads.begin().key()), png);
}

// A file held open goes up through its descriptor alone, from its start at
// every attempt: what stands at its name meanwhile is never read.
TEST_F(Endpoints, AnOpenMediaFileIsReadThroughItsDescriptorAtEveryAttempt) {
    std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(20000, 'p');
    auto path = write_file("img.png", png);
    auto secret = write_file("secret.txt", "not to leave this host");
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    char head[8];
    // This leaves the file offset at 8, so an upload that merely continued reading would lose the
    // PNG signature.
    ASSERT_EQ(::read(fd, head, sizeof head), 8);  // the reporter reads the head first
    // Removing the name does not remove the file while the descriptor is open. The link put in its
    // place leads to other content, which would show up in the upload if the path were opened
    // again.
    std::filesystem::remove(path);
    std::filesystem::create_symlink(secret, path);
    MediaItem item;
    item.run_id = "r1";
    item.storage_key = "sk1";
    item.key = "samples";
    // The first PUT fails, so the second has to go back to the start of the same descriptor.
    fake().script("PUT /_upload", R"([503, 200])");
    auto out = run_coro(upload_open_media_file(client_, item, "image/png", fd, path));
    ::close(fd);
    ASSERT_TRUE(out.ok()) << out.error().display();
    EXPECT_EQ(out->size_bytes, png.size());
    Json uploads = fake().state()["uploads"];
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(fake().upload(uploads.begin().key()), png);
}

TEST_F(Endpoints, MediaBytesSniffedAndRegisteredWithSixMembers) {
    MediaItem item;
    item.run_id = "r1";
    item.storage_key = "sk1";
    item.key = "a";
    item.media_type = "audio";
    item.caption = "c";
    // A negative duration is left out, and so are the unset width and height. That leaves run_id,
    // storage_key, step, key, media_type and caption, the six counted below.
    item.duration_seconds = -1.0;
    // The content type comes from the leading bytes "fLaC", not from the media type or a file
    // name.
    auto out = run_coro(upload_media_bytes(client_, item, "fLaC-data"));
    ASSERT_TRUE(out.ok()) << out.error().display();
    EXPECT_EQ(body_of(0)["content_type"], "audio/flac");
    EXPECT_EQ(body_of(2).size(), 6u);
}

TEST_F(Endpoints, PresignReplyThatIsNotJsonNamesItsUpload) {
    write_file("out.log", "x");
    const std::filesystem::path log = "out.log";
    MediaItem item;
    item.run_id = "r1";
    item.storage_key = "sk1";
    struct Case {
        const char* endpoint;
        // The calls return different result types, so each is wrapped to give a plain Status and
        // one loop can check them all.
        std::function<Status()> call;
        std::string prefix;
    };
    // Takes any result type, drops a success value and moves the error out of a failure.
    auto status_of = [](auto r) -> Status {
        if (r.ok()) return ok_status();
        return std::move(r).take_error();
    };
    for (const Case& c : std::vector<Case>{
             {"/ingest/bulk/presign",
              [&] { return status_of(run_coro(presign_bulk_upload(client_, "r1", "sk1", "t", BulkTable::Datapoints))); },
              "Invalid presign response: "},
             {"/ingest/media/presign", [&] { return status_of(run_coro(upload_media_bytes(client_, item, "abc"))); },
              "Invalid presign response: "},
             {"/ingest/file/presign", [&] { return run_coro(upload_console_log(client_, "r1", "sk1", held(), log)); },
              "Invalid log presign response: "},
             {"/ingest/file/presign", [&] { return run_coro(upload_git_diff(client_, "r1", "sk1", held(), log)); },
              "Invalid diff presign response: "},
         }) {
        fake().script(c.endpoint, R"([{"status":200,"body":"not json"}])");
        Status st = c.call();
        ASSERT_FALSE(st.ok()) << c.endpoint;
        // The prefix tells the uploads apart: console log and diff share one endpoint, so the path
        // alone would not say which of them failed.
        EXPECT_EQ(st.error().display().rfind(c.prefix + "error decoding response body: ", 0), 0u)
            << st.error().display();
    }
}

TEST(MediaSniff, Table) {
    // The head is a std::string rather than a C string because the RIFF cases contain zero bytes.
    // Their explicit length of 12 keeps the format name at bytes 8 to 11; without it the text
    // would end after "RIFF". Short and empty heads fall back to application/octet-stream, as
    // \xff\xd8 does without its third byte.
    struct Case {
        std::string head;
        const char* want;
    };
    for (const Case& c : std::vector<Case>{
             {std::string("RIFF\0\0\0\0WAVE", 12), "audio/wav"},
             {std::string("RIFF\0\0\0\0WEBP", 12), "image/webp"},
             {std::string("RIFF\0\0\0\0ABCD", 12), "application/octet-stream"},
             {"\xff\xfb\x90", "audio/mpeg"},
             {"\xff\xd8\xff", "image/jpeg"},
             {"ID3", "audio/mpeg"},
             {"\xff\xd8", "application/octet-stream"},
             {"", "application/octet-stream"},
             {"OggS", "audio/ogg"},
             {"\x89PNG", "image/png"},
             {"abc", "application/octet-stream"},
         }) {
        EXPECT_EQ(sniff_media_content_type(c.head), c.want);
    }
}

TEST_F(Endpoints, BulkPresignPutCommit) {
    auto presigned = run_coro(presign_bulk_upload(client_, "r1", "sk1", "application/x-parquet", BulkTable::Histograms));
    ASSERT_TRUE(presigned.ok()) << presigned.error().display();
    // The table value Histograms goes over the wire as "histograms_raw", and the commit below must
    // name the same table.
    EXPECT_EQ(raw_body_of(0), R"({"run_id":"r1","storage_key":"sk1","content_type":"application/x-parquet","table":"histograms_raw","format":"parquet"})");
    // Each attempt sends the whole file again, from its start.
    const std::string table = "PAR1" + std::string(20000, 't') + "PAR1";
    auto file = TempFile::create();
    ASSERT_TRUE(file.ok());
    ASSERT_TRUE(file->append(table).ok());
    // The first PUT fails and the second succeeds, making them requests 1 and 2 after the presign;
    // the commit is then request 3.
    fake().script("PUT /_upload", R"([503, 200])");
    ASSERT_TRUE(run_coro(upload_bulk_file(client_, presigned->put_url, "application/x-parquet", *file)).ok());
    Json uploads = fake().state()["uploads"];
    ASSERT_EQ(uploads.size(), 1u);
    // Comparing the stored bytes with the whole table shows that the retry neither resumed midway
    // nor appended to the failed attempt.
    EXPECT_EQ(fake().upload(uploads.begin().key()), table);
    EXPECT_EQ(fake().requests()[2]["headers"][2], Json::array({"Content-Length", std::to_string(table.size())}));
    ASSERT_TRUE(run_coro(commit_bulk_upload(client_, "r1", "sk1", 2, 10, BulkTable::Histograms, "b-1")).ok());
    EXPECT_EQ(raw_body_of(3), R"({"run_id":"r1","storage_key":"sk1","generation":2,"row_count":10,"table":"histograms_raw","format":"parquet","batch_id":"b-1"})");
    // The commit checks ok in the body, so a 200 status is not enough for success.
    fake().script("/ingest/bulk", R"([{"status":200,"body":{"ok":false}}])");
    auto refused = run_coro(commit_bulk_upload(client_, "r1", "sk1", 2, 10, BulkTable::Datapoints, "b-2"));
    EXPECT_EQ(refused.error().display(), "/ingest/bulk returned ok=false");
    fake().script("PUT /_upload", R"([{"status":403,"body":"denied"}])");
    // The same file is sent once more after a complete upload, and the error carries the status
    // and the reply's body.
    auto denied = run_coro(upload_bulk_file(client_, presigned->put_url, "application/x-parquet", *file));
    EXPECT_EQ(denied.error().display(), "PUT upload error 403 Forbidden: denied");
}

}  // namespace
}  // namespace velmora
