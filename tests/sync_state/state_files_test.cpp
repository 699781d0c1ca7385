/*
 * Checks how a run's small state files are written, read and removed below a run folder held open.
 * Writers put the text in a temporary file and rename it into place, so the tests look for
 * leftovers as well as for content. The pending-finish and histogram readers return a result
 * around an optional: an error for a file that cannot be used, none for a missing one. The
 * metadata reader instead gives an empty object in both cases. The last two tests use links to
 * show that files are reached from the held folder, not by resolving its path again.
 */
#include "sync_state/state_files.hpp"

#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "files/atomic_file.hpp"
#include "support/test_dir.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;

class StateFilesTest : public testing::TestDirTest {
protected:
    fs::path at(const char* name) const { return dir_ / name; }
    HeldFolder run() const { return *HeldFolder::open(dir_); }
    static std::string read(const fs::path& p) { return testing::file_text(p); }
    // The temporary stream closes at the end of the statement, so the bytes are in the file before
    // the next call reads it. Opening truncates, so one file can serve several cases in turn.
    static void write(const fs::path& p, std::string_view s) { std::ofstream(p, std::ios::binary) << s; }
};

TEST_F(StateFilesTest, WritersProduceTheCompactLayouts) {
    Json stop = Json::parse(R"({"kind":"exit","at":5,"payload":{"code":0}})");
    ASSERT_TRUE(write_pending_finish_file(run(), kPendingFinishFile, stop).ok());
    EXPECT_EQ(read(at(kPendingFinishFile)), R"({"stop":{"kind":"exit","at":5,"payload":{"code":0}}})");

    // Absent metric definitions are written as null, not left out.
    ASSERT_TRUE(write_run_config_state(run(), kRunConfigStateFile, {Json::object(), std::nullopt}).ok());
    EXPECT_EQ(read(at(kRunConfigStateFile)), R"({"config":{},"metric_definitions":null})");

    // The tab and newline of the TSV are stored as JSON escapes, which keeps the file on one line.
    // The unset wal_truncated is not written; the reader takes its absence as false.
    ASSERT_TRUE(write_pending_histogram_replay(run(), kHistogramsPreparedFile,
                                               {"r1", "k\th\n", Json::object(), 3}).ok());
    EXPECT_EQ(read(at(kHistogramsPreparedFile)),
              R"({"run_id":"r1","histograms_tsv":"k\th\n","snapshot":{},"generation":3})");
    EXPECT_FALSE(fs::exists(atomic_temp_path(at(kHistogramsPreparedFile))));
}

TEST_F(StateFilesTest, WriteReplacesByRenameAndRejectsBadNames) {
    write(at(kPendingSnapshotFile), "old");
    // A leftover temporary file from a failed rename is simply replaced.
    write(atomic_temp_path(at(kPendingSnapshotFile)), "stale");
    ASSERT_TRUE(write_json_state_file(run(), kPendingSnapshotFile, Json{{"a", 1}}).ok());
    EXPECT_EQ(read(at(kPendingSnapshotFile)), R"({"a":1})");
    EXPECT_FALSE(fs::exists(atomic_temp_path(at(kPendingSnapshotFile))));

    // This name would lead out of the run folder. The error shows the joined path as it stands,
    // with the dots not resolved.
    auto bad = write_sidecar_atomically(run(), "..", "x");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().display(), "Invalid sidecar path: " + (dir_ / "..").string());

    // The target is a directory: the rename fails and nothing is half-written.
    fs::create_directory(at("dir.json"));
    EXPECT_FALSE(write_sidecar_atomically(run(), "dir.json", "x").ok());
}

TEST_F(StateFilesTest, RemoveMissingFileSucceeds) {
    EXPECT_TRUE(remove_state_file(run(), "nothing.json").ok());
    write(at(kPendingFinishFile), "{}");
    EXPECT_TRUE(remove_state_file(run(), kPendingFinishFile).ok());
    EXPECT_FALSE(fs::exists(at(kPendingFinishFile)));
}

TEST_F(StateFilesTest, PendingFinishForms) {
    auto read_finish = [&](std::string_view content) {
        write(at(kPendingFinishFile), content);
        return read_pending_finish_file(run(), kPendingFinishFile);
    };
    // Has to run before the first read_finish, which creates the file. The star unwraps the
    // result, so it is the optional that must be empty.
    EXPECT_FALSE(*read_pending_finish_file(run(), kPendingFinishFile));  // missing: none

    // A null stop is still a pending finish: the optional is filled and holds JSON null, unlike
    // the empty one for a missing file.
    auto null_stop = read_finish(R"({"stop":null})");
    ASSERT_TRUE(null_stop.ok() && *null_stop);
    EXPECT_TRUE((*null_stop)->is_null());

    auto both = read_finish(R"({"status":"x","stop":{"kind":"exit"}})");
    EXPECT_EQ(json_compact(**both), R"({"kind":"exit"})");

    // An object with a status string, or a bare string, becomes a finish event; the extra key is
    // dropped. Neither form carries a time, so the reader supplies one, and only a lower bound can
    // be tested.
    for (auto legacy : {R"({"status":"finished","extra":1})", R"("finished")"}) {
        auto ev = read_finish(legacy);
        ASSERT_TRUE(ev.ok() && *ev) << legacy;
        EXPECT_EQ((**ev)["kind"], "finish");
        EXPECT_GT((**ev)["at"].get<std::uint64_t>(), 1600000000000u);
        EXPECT_EQ(json_compact((**ev)["payload"]), R"({"status":"finished","userPayload":null})");
    }

    // A repeated stop is refused instead of the last one winning. These four get the same message,
    // which does not say what was wrong.
    for (auto bad : {R"({"status":3})", "{}", R"({"stop":1,"stop":2})", "[1]"}) {
        auto r = read_finish(bad);
        ASSERT_FALSE(r.ok()) << bad;
        EXPECT_EQ(r.error().display(), "Failed to parse pending finish " + at(kPendingFinishFile).string() +
                                           ": data did not match any variant of untagged enum PendingFinishFile");
    }
    // Text after the value is an error, whitespace after it is not.
    EXPECT_FALSE(read_finish(R"({"stop":1} x)").ok());
    EXPECT_TRUE(read_finish("{\"stop\":1} \t\r\n").ok());
    // The byte 0xff never occurs in UTF-8. The message has no parse prefix, unlike the ones for
    // malformed content above.
    auto utf8 = read_finish("\"\xff\"");
    ASSERT_FALSE(utf8.ok());
    EXPECT_EQ(utf8.error().display(), at(kPendingFinishFile).string() + ": stream did not contain valid UTF-8");
}

TEST_F(StateFilesTest, HistogramReplayReading) {
    auto read_replay = [&](std::string_view content) {
        write(at(kHistogramsCommittedFile), content);
        return read_pending_histogram_replay(run(), kHistogramsCommittedFile);
    };
    // A missing generation reads as 0, a missing wal_truncated as false, and the unknown key is
    // ignored.
    auto ok = read_replay(R"({"run_id":"r","histograms_tsv":"","snapshot":{"a":1},"other":true})");
    ASSERT_TRUE(ok.ok() && *ok);
    EXPECT_EQ((*ok)->generation, 0u);
    EXPECT_EQ(json_compact((*ok)->snapshot), R"({"a":1})");
    EXPECT_FALSE((*ok)->wal_truncated);
    auto cut = read_replay(R"({"run_id":"r","histograms_tsv":"","snapshot":1,"wal_truncated":true})");
    ASSERT_TRUE(cut.ok() && *cut);
    EXPECT_TRUE((*cut)->wal_truncated);

    auto prefix = "Failed to parse pending histogram replay " + at(kHistogramsCommittedFile).string() + ": ";
    struct Case { const char* content; std::string error; };
    for (const Case& c : std::vector<Case>{
             {R"({"run_id":"r","histograms_tsv":""})", "missing field `snapshot`"},
             {R"({"run_id":"r","run_id":"s","histograms_tsv":"","snapshot":1})", "duplicate field `run_id`"},
             {"5", "invalid type: integer `5`, expected struct PendingHistogramReplay"},
             {R"({"run_id":"r","histograms_tsv":"","snapshot":1,"wal_truncated":"yes"})",
              "invalid type: string \"yes\", expected a boolean"},
         }) {
        auto r = read_replay(c.content);
        ASSERT_FALSE(r.ok()) << c.content;
        EXPECT_EQ(r.error().display(), prefix + c.error);
    }
}

TEST_F(StateFilesTest, RunConfigStateRoundTrip) {
    auto only_config = parse_run_config_state(R"({"config":{"lr":1}})");
    ASSERT_TRUE(only_config.ok());
    EXPECT_FALSE(only_config->metric_definitions);
    ASSERT_TRUE(write_run_config_state(run(), kRunConfigStateFile, *only_config).ok());
    EXPECT_EQ(read(at(kRunConfigStateFile)), R"({"config":{"lr":1},"metric_definitions":null})");
    EXPECT_EQ(parse_run_config_state(R"({"metric_definitions":{}})").error().display(), "missing field `config`");
    EXPECT_EQ(parse_run_config_state("null").error().display(),
              "invalid type: null, expected struct PersistedRunConfigState");

    // A config as deep as the SDK may send one reads back as it was stored.
    const std::string deep = std::string(1024, '[') + "1" + std::string(1024, ']');
    // The root and config objects add two levels to the 1024 arrays, so the parser has to accept
    // 1026 in all. A limit of 1024 on the whole file would refuse this config when it is read
    // back.
    auto deep_config = parse_run_config_state(R"({"config":{"nested":)" + deep + "}}");
    ASSERT_TRUE(deep_config.ok()) << deep_config.error().display();
    ASSERT_TRUE(write_run_config_state(run(), kRunConfigStateFile, *deep_config).ok());
    auto read_back = parse_run_config_state(read(at(kRunConfigStateFile)));
    ASSERT_TRUE(read_back.ok()) << read_back.error().display();
    EXPECT_EQ(json_compact(read_back->config), json_compact(deep_config->config));
}

TEST_F(StateFilesTest, MetadataKeepsOrderAndIsWrittenWhole) {
    fs::path meta = at(kMetadataFile);
    auto run_dir = HeldFolder::open(dir_);
    ASSERT_TRUE(run_dir);
    EXPECT_EQ(read_metadata_object_or_empty(*run_dir), Json::object());
    // The metadata file lies in a subfolder that has to be made first; reading without it gave an
    // empty object above, not an error.
    fs::create_directories(meta.parent_path());
    write(meta, R"({"run_id":"abcd1234","reporter_pid":7})");
    Json m = read_metadata_object_or_empty(*run_dir);
    m["generation"] = 2;
    ASSERT_TRUE(write_metadata_file(*run_dir, m).ok());
    EXPECT_EQ(read(meta), "{\n  \"run_id\": \"abcd1234\",\n  \"reporter_pid\": 7,\n  \"generation\": 2\n}");
    // Unparsable text also reads as an empty object, so a caller cannot tell damage from a missing
    // file by this function.
    write(meta, "not json");
    EXPECT_EQ(read_metadata_object_or_empty(*run_dir), Json::object());
}

// The run's own files are read and written below the run folder held open:
// a `files` that is a link is refused, naming it, and is never taken for a
// missing folder; nothing is read from or written where it leads.
TEST_F(StateFilesTest, AFilesFolderThatIsALinkIsNeverReadNorWrittenThrough) {
    fs::create_directories(dir_ / "run");
    fs::create_directories(dir_ / "victim");
    write(dir_ / "victim" / "velmora-metadata.json", R"({"run_id":"victim01"})");
    fs::create_directory_symlink(dir_ / "victim", dir_ / "run" / "files");
    auto run_dir = HeldFolder::open(dir_ / "run");
    ASSERT_TRUE(run_dir);
    const std::string refusal = "Failed to open " + (dir_ / "run" / "files").string() + ": it is a symbolic link";

    auto text = read_state_file_text(*run_dir, kMetadataFile);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().display(), refusal);
    auto exists = state_file_exists(*run_dir, kMetadataFile);
    ASSERT_FALSE(exists);
    EXPECT_EQ(exists.error().display(), refusal);
    // This reader turns the refusal into an empty object, so the writer below has to refuse the
    // link by itself.
    EXPECT_EQ(read_metadata_object_or_empty(*run_dir), Json::object());
    auto written = write_metadata_file(*run_dir, Json{{"run_id", "abcd1234"}});
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().display(), refusal);
    EXPECT_EQ(read(dir_ / "victim" / "velmora-metadata.json"), R"({"run_id":"victim01"})");
    // A single entry means that not even a temporary file was left behind the link.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "victim"), fs::directory_iterator()), 1);

    // Without `files`, the file is simply not there.
    fs::remove(dir_ / "run" / "files");
    // This is a good result holding false, where the link gave an error.
    EXPECT_EQ(state_file_exists(*run_dir, kMetadataFile).value(), false);
    EXPECT_FALSE(read_state_file_text(*run_dir, kMetadataFile).value());
}

// Every state file is reached from the run folder held open: a run folder
// named through a link that is re-pointed later keeps getting its files,
// and nothing is written, read or removed where the link leads now.
TEST_F(StateFilesTest, ARunFolderReachedThroughALinkKeepsItsFilesWhenTheLinkMoves) {
    // The held folder is first; the link it was opened through now leads to second.
    const HeldFolder held = testing::held_then_re_pointed(dir_);
    write(dir_ / "first" / kPendingFinishFile, R"({"stop":1})");
    write(dir_ / "second" / kRunConfigStateFile, "theirs");

    ASSERT_TRUE(write_json_state_file(held, kPendingSnapshotFile, Json{{"a", 1}}).ok());
    EXPECT_EQ(read(dir_ / "first" / kPendingSnapshotFile), R"({"a":1})");
    EXPECT_EQ(json_compact(**read_pending_finish_file(held, kPendingFinishFile)), "1");
    // The folder first has no such file, so this succeeds without removing anything; following the
    // link again would have deleted the one in second.
    ASSERT_TRUE(remove_state_file(held, kRunConfigStateFile).ok());
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "second"), fs::directory_iterator()), 1);
    EXPECT_EQ(read(dir_ / "second" / kRunConfigStateFile), "theirs");

    // A link at a state file's name goes itself; what it leads to stays.
    fs::create_symlink(dir_ / "second" / kRunConfigStateFile, dir_ / "first" / kRunConfigStateFile);
    ASSERT_TRUE(remove_state_file(held, kRunConfigStateFile).ok());
    // is_symlink looks at the name itself without following it, so false shows that the link is
    // gone.
    EXPECT_FALSE(fs::is_symlink(dir_ / "first" / kRunConfigStateFile));
    EXPECT_EQ(read(dir_ / "second" / kRunConfigStateFile), "theirs");
}

}  // namespace
}  // namespace velmora
