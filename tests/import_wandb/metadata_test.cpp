// Run metadata of both layouts, and the mapping of W&B documents onto the
// platform's run facts.

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "basics/sha256.hpp"
#include "files/held_folder.hpp"
#include "json/json_read.hpp"
#include "import_wandb/folder_fixture.hpp"
#include "import_wandb/metadata.hpp"
#include "import_wandb/run_manifest.hpp"
#include "import_wandb/run_metadata.hpp"
#include "support/metric_definitions_tree_road.hpp"

namespace velmora {
namespace {
namespace fs = std::filesystem;

// The parse result is dereferenced unchecked, so the text given here has to be valid JSON.
Json J(const char* text) { return *parse_json(text); }
// Yields a document that is present. An absent one is passed as std::nullopt, so a case can tell a
// missing document from one with odd content.
OptionalDoc D(const char* text) { return J(text); }

// Fixture for the tests that need real folders. They create files under dir_ first and call
// scanned afterwards, because it dereferences the result of opening the run's folder and so needs
// that folder to exist.
class RunMetadataTest : public testing::FolderTest {
public:
    // A run as the scan hands it over: its folder held, and in the manifest
    // layout the manifest the scan read.
    WandbRunDir scanned(const std::string& dir, const std::string& run_id,
                        const std::optional<std::string>& manifest = std::nullopt) {
        WandbRunDir run;
        run.project = "p";
        // Only the last path component is kept: "p/r1" gives "r1". A run that no document names is
        // later called after its folder, as the legacy test shows with "d" for run b2.
        run.dir_name = fs::path(dir).filename().string();
        run.run_id = run_id;
        run.run_dir = dir_ / dir;
        run.folder = *HeldFolder::open(run.run_dir);
        // The digest is taken over the same text that is parsed, so a run.json written later with
        // exactly these bytes matches it at the upload. Without a manifest both fields keep their
        // defaults.
        if (manifest) {
            run.manifest = *read_run_manifest(*manifest);
            run.manifest_sha256 = sha256_hex(*manifest);
        }
        return run;
    }
};

// Loading works from the manifest already in memory: run.json is not on disk until the loaded
// facts have been checked, and only read_run_documents needs it.
TEST_F(RunMetadataTest, ManifestRunsGetTheirDocuments) {
    const std::string manifest =
        testing::manifest_json("r1", "", R"("media/images/a.png", "media/audio/b.wav", "media/gone.png")");
    // Of the three media paths the manifest lists, two are put on disk; media/gone.png exists in
    // the list only.
    write("p/r1/media/images/a.png", "png");
    write("p/r1/media/audio/b.wav", "wav");
    // The second run has an empty folder and no manifest, so everything about it has to come from
    // fallbacks.
    mkdir("p/r2");
    auto runs = read_run_manifest_metadata({scanned("p/r1", "r1", manifest), scanned("p/r2", "r2")});
    ASSERT_EQ(runs.size(), 2u);
    const WandbImportRun& a = runs[0];
    EXPECT_EQ(a.name, "Run r1");
    // This is the manifest's project; the "p" that the scan recorded does not take its place.
    EXPECT_EQ(a.wandb_project, "proj");
    EXPECT_EQ(a.entity, "ent");
    EXPECT_EQ(a.node_id, "node-r1");
    EXPECT_EQ(a.created_at, "2024-01-15T10:30:00");
    // The listed file that is not on disk drops out, so three paths give two entries, in the
    // manifest's order. The key loses the folders: "media/images/a.png" becomes "a.png".
    ASSERT_EQ(a.media.size(), 2u);
    EXPECT_EQ(a.media[0].key, "a.png");
    EXPECT_EQ(a.media[1].kind, "audio");
    // The documents are read when the run's upload reaches them.
    write("p/r1/run.json", manifest);
    auto docs = read_run_documents(a);
    ASSERT_TRUE(docs.ok()) << docs.error().display();
    ASSERT_TRUE(docs->run_meta);
    // The whole text is compared, so the order of members counts, and group and notes have to
    // appear as null rather than be left out.
    EXPECT_EQ(json_compact(*docs->run_meta),
              R"({"run_id":"r1","name":"Run r1","state":"finished","createdAt":"2024-01-15T10:30:00","group":null,)"
              R"("job_type":"train","notes":null,"tags":["a","b"]})");
    EXPECT_EQ(json_compact(*docs->metadata), R"({"host":"box"})");
    EXPECT_EQ(json_compact(*docs->summary), R"({"_runtime":12.5})");
    EXPECT_EQ(docs->config.dump(0), R"({"lr":0.001})");

    const WandbImportRun& b = runs[1];
    EXPECT_EQ(b.name, "r2");
    // Facts that only a manifest could supply stay unset instead of becoming empty strings, and
    // loading the run is still no error.
    EXPECT_FALSE(b.entity || b.created_at);
    EXPECT_TRUE(b.media.empty());
}

// The run.json the scan parsed is read again by the upload: other bytes
// (another run's valid file, the same cut or grown) fail the run, and so
// does a file gone, in the scan's words.
TEST_F(RunMetadataTest, ARunJsonNotTheOneTheScanParsedFailsItsRun) {
    struct Case {
        const char* what;
        std::optional<std::string> now;  // none: removed
        std::string want;                // the error's start; "" when read
    };
    const std::string manifest = testing::manifest_json("r1", "", "");
    const std::string path = (dir_ / "p/r1/run.json").string();
    const std::string changed = "Failed to read " + path + ": changed since the scan";
    // The cut text is no longer valid JSON, yet the expected error is the change and not a syntax
    // error, so the comparison has to come before any parse error is reported. One added newline
    // is enough to fail, although the JSON value stays the same.
    const Case cases[] = {
        {"the same bytes", manifest, ""},
        {"another run's valid file", testing::manifest_json("r2", "", ""), changed},
        {"cut", manifest.substr(0, 40), changed},
        {"one blank more", manifest + "\n", changed},
        {"removed", std::nullopt, "Failed to read " + path + ": "},
    };
    // Each round puts the original file back and scans again, so a file changed or removed by one
    // case does not reach the next.
    for (const Case& c : cases) {
        write("p/r1/run.json", manifest);
        // Here the real scan supplies the manifest and its digest, not the fixture's helper, which
        // this local name hides.
        auto scanned = scan_manifest_dir(*HeldFolder::open(dir_));
        ASSERT_TRUE(scanned.ok()) << scanned.error().display();
        auto runs = read_run_manifest_metadata(*scanned);
        ASSERT_EQ(runs.size(), 1u);
        if (c.now)
            write("p/r1/run.json", *c.now);
        else
            fs::remove(dir_ / "p/r1/run.json");
        auto docs = read_run_documents(runs[0]);
        if (c.want.empty()) {
            ASSERT_TRUE(docs.ok()) << c.what << ": " << docs.error().display();
            // Position 1 is right after the opening brace, so this checks both the run's id and
            // that it is the first member.
            EXPECT_EQ(json_compact(*docs->run_meta).find(R"("run_id":"r1")"), 1u) << c.what;
            continue;
        }
        ASSERT_FALSE(docs.ok()) << c.what;
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test. The removed case needs it, since its wanted text stops before the reason.
        EXPECT_EQ(docs.error().display().rfind(c.want, 0), 0u) << c.what << ": " << docs.error().display();
        // The message for a changed file also begins with the removed case's prefix, so the prefix
        // test alone would accept it. This check tells the two apart.
        if (!c.now) {
            EXPECT_NE(docs.error().display(), changed) << c.what;
        }
    }
}

// A legacy run's run_meta.json and metadata.json are read at loading and
// must read the same at the upload (there, or missing); summary.json and
// config.json are read as they stand then.
TEST_F(RunMetadataTest, ALegacyRunDocumentOrSystemMetadataChangedSinceLoadingFailsItsRun) {
    struct Case {
        const char* file;
        std::optional<std::string> loaded, now;  // none: missing
        const char* want;  // "changed", or the file's document as the upload reads it
    };
    // The two texts that are not JSON would both read as no document, so comparing parsed values
    // would find them equal; the expected failure needs a comparison that sees the bytes. A file
    // that appears after loading counts as changed just like one that goes away.
    const Case cases[] = {
        {"run_meta.json", R"({"run_id": "a1", "name": "first"})", R"({"run_id": "b2", "name": "second"})", "changed"},
        {"run_meta.json", R"({"run_id": "a1", "name": "first"})", R"({"run_id": "a1", "name": "other"})", "changed"},
        {"run_meta.json", R"({"run_id": "a1"})", std::nullopt, "changed"},
        {"run_meta.json", std::nullopt, R"({"run_id": "a1"})", "changed"},
        {"metadata.json", R"({"host": "h"})", R"({"host": "elsewhere"})", "changed"},
        {"metadata.json", std::nullopt, R"({"host": "h"})", "changed"},
        {"metadata.json", "not json", "not json either", "changed"},
        {"metadata.json", R"({"host": "h"})", R"({"host": "h"})", R"({"host":"h"})"},
        {"summary.json", R"({"_runtime": 3})", R"({"_runtime": 4})", R"({"_runtime":4})"},
        {"config.json", R"({"lr": 1})", R"({"lr": 2})", R"({"lr":2})"},
    };
    int n = 0;
    for (const Case& c : cases) {
        // Each case has its own folder, c0, c1 and so on, so no file of an earlier case is found
        // by a later one.
        const std::string dir = "p/c" + std::to_string(n++);
        mkdir(dir);
        // Cases about another file still need a run_meta.json that names run a1, because summary
        // and config are given only to the run it names. Cases about run_meta.json itself write
        // their own version, or none.
        if (std::string_view(c.file) != "run_meta.json") write(dir + "/run_meta.json", R"({"run_id": "a1"})");
        if (c.loaded) write(dir + "/" + c.file, *c.loaded);
        auto runs = read_legacy_run_metadata({scanned(dir, "a1")});
        ASSERT_EQ(runs.size(), 1u);
        if (c.now)
            write(dir + "/" + c.file, *c.now);
        else
            fs::remove(dir_ / dir / c.file);
        auto docs = read_run_documents(runs[0]);
        const std::string what = dir + "/" + c.file;
        // Comparing through string_view compares the characters; two plain char pointers would be
        // compared by address.
        if (std::string_view(c.want) == "changed") {
            ASSERT_FALSE(docs.ok()) << what;
            // The full message is compared, as a legacy file that was removed is reported as
            // changed too. In the manifest layout a removed run.json gets a different reason.
            EXPECT_EQ(docs.error().display(),
                      "Failed to read " + (dir_ / dir / c.file).string() + ": changed since the scan");
            continue;
        }
        ASSERT_TRUE(docs.ok()) << what << ": " << docs.error().display();
        const std::string_view file(c.file);
        // Only the cases with a document to show get here, and none of them is about
        // run_meta.json, so the last branch stands for metadata.json alone.
        const std::string got = file == "config.json"    ? docs->config.dump(0)
                                : file == "summary.json" ? json_compact(*docs->summary)
                                                         : json_compact(*docs->metadata);
        EXPECT_EQ(got, c.want) << what;
    }
}

// Two runs share folder d, whose run_meta.json names a1. Only a1 may take its name, summary and
// config from there, while the system metadata goes to both. Folder e holds documents that are
// present but mostly unusable.
TEST_F(RunMetadataTest, LegacyRunMetaNamesOneRun) {
    // Folder d has no config.json, so the config inside run_meta.json is used. It is handed over
    // as the run's config and no longer appears in the run_meta document.
    write("p/d/run_meta.json", R"({"run_id": "a1", "name": "first", "config": {"from": "run_meta"}})");
    write("p/d/metadata.json", R"({"host": "h"})");
    write("p/d/summary.json", R"({"loss": 1, "_runtime": 3})");
    write("p/e/run_meta.json", R"({"run_id": 7, "config": {"x": 1}})");
    write("p/e/metadata.json", "null");
    write("p/e/summary.json", R"({"a": 1} {"b": 2})");
    // A config.json need not be an object: the array is passed on as it stands, in place of the
    // config in run_meta.json.
    write("p/e/config.json", "[1, 2]");
    auto runs = read_legacy_run_metadata({scanned("p/d", "a1"), scanned("p/d", "b2"), scanned("p/e", "7")});
    ASSERT_EQ(runs.size(), 3u);
    std::vector<RunDocuments> docs;
    for (const WandbImportRun& run : runs) {
        auto read = read_run_documents(run);
        ASSERT_TRUE(read.ok()) << read.error().display();
        docs.push_back(std::move(*read));
    }
    EXPECT_EQ(runs[0].name, "first");
    EXPECT_EQ(json_compact(*docs[0].run_meta), R"({"run_id":"a1","name":"first"})");
    // The summary is reduced to _runtime; the loss value in the same file is not handed over.
    EXPECT_EQ(json_compact(*docs[0].summary), R"({"_runtime":3})");
    EXPECT_EQ(docs[0].config.dump(0), R"({"from":"run_meta"})");
    EXPECT_EQ(json_compact(*docs[0].metadata), R"({"host":"h"})");
    // Run b2 is not the one run_meta.json names, so it gets the folder's name and not "first".
    EXPECT_EQ(runs[1].name, "d");
    EXPECT_FALSE(docs[1].run_meta || docs[1].summary || docs[1].config);
    EXPECT_EQ(json_compact(*docs[1].metadata), R"({"host":"h"})");
    // A numeric run_id names no run; null and trailing documents count as absent.
    EXPECT_EQ(runs[2].name, "e");
    EXPECT_FALSE(docs[2].run_meta || docs[2].metadata || docs[2].summary);
    // This config comes from config.json, so it is there even though run_meta.json names no run.
    // Run b2 has none because the only config in its folder belongs to a1.
    EXPECT_EQ(docs[2].config.dump(0), "[1,2]");
}

// There are two levels of result: the outer one is ok in every case here, and the inner one is
// empty when the file holds no usable document. Bad content is therefore an absence and not an
// error.
TEST_F(RunMetadataTest, ReadRunFolderJsonTakesAnyKindButNull) {
    struct Case {
        std::string bytes;
        const char* want;  // compact JSON, or "" for none
    };
    // Blanks around the value are accepted and scalars count as documents. Treated as absent are
    // null, a second document after the first, an object that is not closed, and a string with the
    // byte 0xFF, which is not valid UTF-8.
    const Case cases[] = {{" {\"a\": 1} \n", R"({"a":1})"}, {"[1]", "[1]"}, {"\"s\"", R"("s")"}, {"3", "3"},
                          {"null", ""}, {"{} {}", ""}, {"{", ""}, {"\"\xff\"", ""}};
    const HeldFolder run = *HeldFolder::open(dir_);
    for (const Case& c : cases) {
        // The same name is overwritten in each round while the folder stays held, so the reader
        // has to return the file's present bytes.
        write("f.json", c.bytes);
        auto v = read_run_folder_json(run, "f.json");
        ASSERT_TRUE(v.ok()) << c.bytes;
        // An empty text cannot be mistaken for a document, since even an empty JSON string dumps
        // as two quotes.
        EXPECT_EQ(*v ? (*v)->root().dump(0) : "", c.want) << c.bytes;
    }
    // A file that does not exist is also an ok result with nothing in it.
    auto missing = read_run_folder_json(run, "missing.json");
    ASSERT_TRUE(missing.ok());
    EXPECT_FALSE(*missing);
}

// The finish time is the start plus the runtime in milliseconds, or the clock's value when there
// is no usable start. The status is mapped to one the platform knows, while wandb_state keeps the
// original spelling.
TEST(WandbMetadata, FinishEvent) {
    struct Case {
        const char* what;
        OptionalDoc run_meta, metadata, summary;
        std::string want;
    };
    const std::string start = "1705314600000";  // 2024-01-15T10:30:00Z
    // Worked times: 12.3456 s is cut to 12345 ms, so 1705314600000 becomes 1705314612345. The
    // offset -05:00 adds 18000000 ms, and the negative runtime beside it is ignored. A start 10 s
    // before 1970 with a runtime of 15.5 s ends at 5500. A runtime given as a string is ignored
    // too, and a sum too large for 64 bits stops at the largest unsigned value.
    const Case cases[] = {
        {"no documents: the clock", std::nullopt, std::nullopt, std::nullopt,
         R"({"kind":"finish","at":42,"payload":{"status":"finished","userPayload":{"source":"wandb","wandb_state":"finished"}}})"},
        {"start without offset, truncated runtime", D(R"({"state": "crashed"})"),
         D(R"({"startedAt": "2024-01-15T10:30:00"})"), D(R"({"_runtime": 12.3456})"),
         R"({"kind":"finish","at":1705314612345,"payload":{"status":"crashed","userPayload":{"source":"wandb","wandb_state":"crashed"}}})"},
        {"running maps to finished", D(R"({"state": "running"})"), D(R"({"startedAt": "2024-01-15T10:30:00.5Z"})"),
         D(R"({"_runtime": "12"})"),
         R"({"kind":"finish","at":1705314600500,"payload":{"status":"finished","userPayload":{"source":"wandb","wandb_state":"running"}}})"},
        {"capital F is no failure", D(R"({"state": "Failed"})"), D(R"({"startedAt": "2024-01-15T10:30:00-05:00"})"),
         D(R"({"_runtime": -5})"),
         R"({"kind":"finish","at":1705332600000,"payload":{"status":"finished","userPayload":{"source":"wandb","wandb_state":"Failed"}}})"},
        {"unparsable start: clock, runtime ignored", D(R"({"state": "killed"})"), D(R"({"startedAt": "yesterday"})"),
         D(R"({"_runtime": 5})"),
         R"({"kind":"finish","at":42,"payload":{"status":"killed","userPayload":{"source":"wandb","wandb_state":"killed"}}})"},
        {"state not a string", D(R"({"state": 3})"), D(R"({"startedAt": "2024-01-15 10:30:00+00:00"})"), std::nullopt,
         R"({"kind":"finish","at":)" + start + R"(,"payload":{"status":"finished","userPayload":{"source":"wandb","wandb_state":"finished"}}})"},
        // `at` has no sign: a finish before 1970 is 0, never a wrapped value.
        {"start before 1970, runtime ends before it too", std::nullopt, D(R"({"startedAt": "1960-01-01T00:00:00Z"})"),
         D(R"({"_runtime": 10})"),
         R"({"kind":"finish","at":0,"payload":{"status":"finished","userPayload":{"source":"wandb","wandb_state":"finished"}}})"},
        {"start before 1970, runtime ends after it", std::nullopt, D(R"({"startedAt": "1969-12-31T23:59:50Z"})"),
         D(R"({"_runtime": 15.5})"),
         R"({"kind":"finish","at":5500,"payload":{"status":"finished","userPayload":{"source":"wandb","wandb_state":"finished"}}})"},
        {"start before 1970 without runtime", std::nullopt, D(R"({"startedAt": "1960-01-01T00:00:00Z"})"),
         std::nullopt,
         R"({"kind":"finish","at":0,"payload":{"status":"finished","userPayload":{"source":"wandb","wandb_state":"finished"}}})"},
        {"runtime past the largest time", std::nullopt, D(R"({"startedAt": "2024-01-15T10:30:00Z"})"),
         D(R"({"_runtime": 1e300})"),
         R"({"kind":"finish","at":18446744073709551615,"payload":{"status":"finished","userPayload":{"source":"wandb","wandb_state":"finished"}}})"},
    };
    // The last argument, 42, is the clock; it may show up in the result only where the start is
    // missing or cannot be parsed.
    for (const Case& c : cases)
        EXPECT_EQ(json_compact(build_finish_event(c.run_meta, c.metadata, c.summary, 42)), c.want) << c.what;
}

TEST(WandbMetadata, StartedAtForms) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> ms;
    };
    // A time without an offset is read as UTC. Digits past the milliseconds are cut, not rounded:
    // .123999 gives 123. The offset +01:00 takes 3600000 ms away. A day that does not exist, a
    // date without a time and an empty text all give no value.
    const Case cases[] = {
        {"2024-01-15T10:30:00", 1705314600000},
        {"2024-01-15T10:30:00.5Z", 1705314600500},
        {"2024-01-15T10:30:00.123999Z", 1705314600123},
        {"2024-01-15t10:30:00+01:00", 1705311000000},
        {"2024-02-30T10:30:00", std::nullopt},
        {"2024-01-15", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        Json m = Json::object();
        m["startedAt"] = c.text;
        EXPECT_EQ(parse_started_at(m), c.ms) << c.text;
    }
    // A start that is not a string, and no document at all, give no value rather than an error.
    EXPECT_EQ(parse_started_at(D(R"({"startedAt": 5})")), std::nullopt);
    EXPECT_EQ(parse_started_at(std::nullopt), std::nullopt);
}

TEST(WandbMetadata, DetailsHostGitSnapshot) {
    // An empty group and a notes member that is not a string both read as unset. Host facts
    // differ: an empty host is kept as an empty hostname.
    auto d = read_group_job_type_notes(D(R"({"group": "", "job_type": "train", "notes": 4})"),
                                       D(R"({"host": "", "gpu_count": 2.0, "os": "Linux", "git": {"commit": "abc", "branch": 1}})"));
    EXPECT_FALSE(d.group);
    EXPECT_EQ(d.job_type, "train");
    EXPECT_FALSE(d.notes);
    // The count 2.0 is left out because it is a floating point number; the integer 2 below is
    // kept.
    EXPECT_EQ(json_compact(host_info_to_json(d.host)), R"({"hostname":"","os":"Linux"})");
    EXPECT_EQ(json_compact(git_info_to_json(d.git)), R"({"commit":"abc"})");
    EXPECT_EQ(json_compact(host_info_to_json(read_host_info(D(R"({"gpu_count": 2, "gpu": "A100"})")))),
              R"({"gpu":"A100","gpu_count":2})");
    // A negative count is dropped, which leaves an empty object.
    EXPECT_EQ(json_compact(host_info_to_json(read_host_info(D(R"({"gpu_count": -2})")))), "{}");
    EXPECT_EQ(json_compact(build_imported_run_snapshot("wandb-x", 41)),
              R"({"run_id":"wandb-x","current_step":41,"next_implicit_step":42})");
    // Normally the next step is the current one plus one, 41 giving 42. At the largest value it
    // stays put, because adding one would overflow.
    EXPECT_EQ(build_imported_run_snapshot("wandb-x", INT64_MAX)["next_implicit_step"], INT64_MAX);
}

TEST(WandbMetadata, MetricDefinitions) {
    struct Case {
        const char* what;
        const char* config;
        const char* want;  // compact JSON, or "" for none
    };
    // In an entry, "1" is the metric's name, "5" the place of its step metric counted from 1, and
    // "7" a list of summary codes of which the first known one wins. So "5": 2 with "7": [9, 3]
    // takes the second entry, epoch, passes over 9 and reads 3 as mean. Epoch has neither member
    // and gets no definition. Metric b stands before c because of its first entry, but its min
    // comes from the later one.
    const Case cases[] = {
        {"no _wandb", R"({"lr": 1})", ""},
        {"m not an array", R"({"_wandb": {"value": {"m": {}}}})", ""},
        {"step metric and first known summary",
         R"({"_wandb": {"value": {"m": [{"1": "train/loss", "5": 2, "7": [9, 3]}, {"1": "epoch"}]}}})",
         R"({"train/loss":{"step_metric":"epoch","summary":"mean"}})"},
        {"without value wrapper; bad step index; _step skipped; repeat keeps place",
         R"({"_wandb": {"m": [{"1": "a", "5": 0}, {"1": "b", "5": 9, "7": [5]}, {"1": "_step", "7": [1]},
                              {"1": "c", "7": [2]}, {"1": "b", "7": [1]}, {"1": "", "7": [1]}, {"5": 1, "7": [1]}]}})",
         R"({"b":{"step_metric":null,"summary":"min"},"c":{"step_metric":null,"summary":"max"}})"},
        {"step target without a name", R"({"_wandb": {"m": [{"1": "x", "5": 2}, {"2": "y"}]}})", ""},
    };
    for (const Case& c : cases) {
        auto view = JsonView::parse(c.config);
        ASSERT_TRUE(view.ok()) << c.what;
        // No definitions at all is an ok result without a text, which the empty string stands for
        // in the cases.
        auto defs = testing::metric_definitions_text(view->root());
        ASSERT_TRUE(defs.ok()) << c.what;
        EXPECT_EQ(defs->value_or(""), c.want) << c.what;
    }
}

// Many entries, a quarter of their names repeated in another order, each
// defining a metric in one of the ways an entry can.
std::string many_definitions(int n) {
    std::string m;
    for (int i = 0; i < n; ++i) {
        if (i > 0) m += ',';
        // Each fourth entry takes a name from the lower half: with n = 500, i = 3 gives m21 and i
        // = 7 gives m49.
        const int name = i % 4 == 3 ? (i * 7) % (n / 2) : i;
        // The step index runs over 0 to n + 1, so it also falls just outside the valid 1 to n on
        // both sides: with n = 500, i = 0 gives 0 and i = 193 gives 501. The summary code cycles
        // through 0 to 6. Doubled braces are literal ones to fmt.
        m += fmt::format(R"({{"1":"m{}","5":{},"7":[{}]}})", name, (i * 13) % (n + 2), i % 7);
    }
    return R"({"_wandb":{"value":{"m":[)" + m + "]}}}";
}

// The definitions are written as text, byte for byte the library's tree of
// them, in either form of config, a repeated name (spelled alike or only
// decoded alike) at its first place with its last definition.
TEST(WandbMetadata, MetricDefinitionsAreTheTreesText) {
    const std::string cases[] = {
        R"({"_wandb": {"m": [{"1": "a", "7": [1]}, {"1": "\u0061", "7": [2]}, {"1": "b", "5": 1}, {"1": "a", "5": 3}]}})",
        R"({"_wandb": {"value": {"value": {"m": [{"1": "x\"y\u00e9\n", "5": 2}, {"1": "\u0000", "7": [4]}]}}}})",
        R"({"_wandb": {"value": {"m": [{"1": "a", "5": 2.0, "7": [-1, 1.0, 2]}, {"1": "b", "5": -0, "7": "1"}]}}})",
        R"({"_wandb": {"value": {"m": [{"1": "a", "7": [1]}, {"1": "a!", "7": [2]}, {"1": "a\u0000", "7": [3]},
                                      {"1": "a", "7": [4]}, {"1": "a\u0021", "7": [5]}, {"1": "a", "5": 2}]}}})",
        R"({"_wandb": {"value": {"m": [{"1": "a", "5": 18446744073709551615}, {"1": "b", "5": 1, "1": "c"}]}},
            "_wandb": {"m": [{"1": "last", "7": [3]}]}})",
        R"({"_wandb": {"m": [[], 1, "s", {"1": 5, "7": [1]}, {"1": "ok", "7": [1, 2]}]}})",
        many_definitions(500),
    };
    for (const std::string& text : cases) {
        const Json tree = parse_json(text).value();
        const JsonView view = JsonView::parse(text).value();
        // Each text is read in both forms whether or not it was written for that form, so the two
        // sides also have to agree on when there is nothing to define.
        for (bool wrapped : {false, true}) {
            auto got = testing::metric_definitions_text(view.root(), wrapped ? WandbConfigForm::Wrapped : WandbConfigForm::Plain);
            ASSERT_TRUE(got.ok()) << text;
            const std::optional<Json> want = testing::tree_metric_definitions(tree, wrapped);
            // The word none is not valid JSON, so it cannot be confused with a written definition.
            EXPECT_EQ(got->value_or("none"), want ? json_compact(*want) : "none") << text;
        }
    }
}

// A step metric's name is written once for every metric naming it: a long
// one named by many fails at the bound rather than grow without one.
TEST(WandbMetadata, MetricDefinitionsPastTheirBoundFail) {
    const std::string target(1 << 20, 't');
    // The first entry carries the name of 1048576 bytes and defines nothing itself; the short
    // entries after it point to it with "5":1. The input holds the long name once, but the output
    // would repeat it for each of them.
    std::string m = R"({"1":")" + target + R"("})";
    // Integer division rounds down, so one more than the quotient makes the repeated names alone
    // longer than the bound, whatever its value.
    const std::size_t named = kMaxMetricDefinitionsBytes / target.size() + 1;
    for (std::size_t i = 0; i < named; ++i) m += fmt::format(R"(,{{"1":"m{}","5":1}})", i);
    const JsonView view = JsonView::parse(R"({"_wandb":{"m":[)" + m + "]}}").value();
    auto defs = testing::metric_definitions_text(view.root());
    ASSERT_FALSE(defs.ok());
    EXPECT_EQ(defs.error().display(),
              fmt::format("the W&B metric definitions are longer than {} bytes", kMaxMetricDefinitionsBytes));
}

TEST(WandbMetadata, EnvironmentAndTags) {
    // Some members change their name on the way: email becomes username and cudaVersion becomes
    // cuda. The tag that is not a string is skipped, and the repeated "a" is written once.
    EXPECT_EQ(json_compact(build_env_and_tags(D(R"({"email": "u@x", "python": "3.11", "os": "Linux", "cudaVersion": "12"})"),
                                              D(R"({"tags": ["a", 3, "b", "a"]})"))),
              R"({"username":"u@x","python":"3.11","os":"Linux","cuda":"12","tag:a":"a","wandb_tag":"a","tag:b":"b"})");
    // Here wandb_tag is missing although "b" is a usable tag: it is taken from the first element
    // only, and that one is a number.
    EXPECT_EQ(json_compact(build_env_and_tags(std::nullopt, D(R"({"tags": [3, "b"]})"))), R"({"tag:b":"b"})");
    EXPECT_EQ(json_compact(build_env_and_tags(std::nullopt, std::nullopt)), "{}");
}

}  // namespace
}  // namespace velmora
