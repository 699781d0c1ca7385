// The pieces of one run's export that need no W&B: stage order, state and
// runtime rules, metric definitions, names that must stay one folder, the
// media walk, the dry-run name cell, and the checkpoint database.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <optional>

#include <algorithm>

#include "json/json_read.hpp"
#include "export_wandb/checkpoint.hpp"
#include "export_wandb/export_run.hpp"
#include "export_wandb/project_export.hpp"
#include "support/sqlite_path.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;

// A fresh folder for one test, deleted with its contents when the object goes. The process id
// keeps test programs running side by side apart, and the shared counter does the same for objects
// within one program.
class TempDir {
public:
    TempDir() {
        path_ = fs::temp_directory_path() / ("export-run-test-" + std::to_string(::getpid()) + "-" +
                                             std::to_string(counter_++));
        // Process ids are reused, so a folder left behind by an earlier run could otherwise bring
        // its files into this test.
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    ~TempDir() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }

private:
    static inline int counter_ = 0;
    fs::path path_;
};

TEST(ExportPhases, OrderAndUnknowns) {
    // The first argument is the stored phase, the second the one asked about, and a phase counts
    // as reached when the stored one is the same or later. system_meta comes before media and
    // finished after it. An error, no stored phase or an unknown phase asked about all give false.
    EXPECT_TRUE(export_phase_reached("media", "parquet"));
    EXPECT_TRUE(export_phase_reached("media", "media"));
    EXPECT_FALSE(export_phase_reached("system_meta", "media"));
    EXPECT_TRUE(export_phase_reached("finished", "media"));
    EXPECT_FALSE(export_phase_reached("error", "parquet"));
    EXPECT_FALSE(export_phase_reached(std::nullopt, "parquet"));
    EXPECT_FALSE(export_phase_reached("finished", "bogus"));
}

TEST(RunState, Normalised) {
    // "crashed" is folded into "failed"; the other states here are just put in lower case. That
    // covers letters outside ASCII too: the bytes C3 89 become C3 A9.
    const std::pair<const char*, const char*> cases[] = {
        {"CRASHED", "failed"}, {"Finished", "finished"}, {"running", "running"},
        {"Preempted", "preempted"}, {"\xC3\x89TAT", "\xC3\xA9tat"}, {"", ""}};
    for (const auto& [in, want] : cases) EXPECT_EQ(normalize_wandb_run_state(in), want) << in;
}

TEST(RunRuntime, WholeSecondsWithZonesOnly) {
    // The span is 3600.9 seconds and the fraction is dropped, not rounded.
    EXPECT_EQ(wandb_runtime_seconds("2024-01-01T00:00:00Z", "2024-01-01T01:00:00.900Z"), 3600.0);
    EXPECT_EQ(wandb_runtime_seconds("2024-01-01T00:00:00Z", "2024-01-01T02:00:00+01:00"), 3600.0);
    // 0.999 seconds is cut to zero, and a zero runtime is given as no value, like an end before
    // the start.
    EXPECT_EQ(wandb_runtime_seconds("2024-01-01T00:00:00Z", "2024-01-01T00:00:00.999Z"), std::nullopt);
    EXPECT_EQ(wandb_runtime_seconds("2024-01-01T01:00:00Z", "2024-01-01T00:00:00Z"), std::nullopt);
    // Two times without zones give no value, even though both lack it in the same way.
    EXPECT_EQ(wandb_runtime_seconds("2024-01-01T00:00:00", "2024-01-01T01:00:00"), std::nullopt);
    EXPECT_EQ(wandb_runtime_seconds("2024-01-01T00:00:00Z", std::nullopt), std::nullopt);
}

TEST(MetricDefinitions, SummaryKeysWithoutUnderscore) {
    // Keys come from the top level in order of first appearance. The repeated "loss" is listed
    // once, and the nested object gives its own name "acc" and nothing for "x".
    auto defs = metric_definitions_of(R"({"_step": 1, "loss": 2, "_runtime": 3, "acc": {"x": 1}, "loss": 4})");
    EXPECT_EQ(defs, (std::vector<std::string>{"loss", "acc"}));
    // Input that is not a JSON object gives an empty list and no error.
    EXPECT_TRUE(metric_definitions_of("[]").empty());
    EXPECT_TRUE(metric_definitions_of("not json").empty());
}

TEST(FolderNames, OnlyOneFolderLevel) {
    for (const char* ok : {"abc123", "...", "a.b", "..x", " "}) EXPECT_TRUE(is_safe_folder_name(ok)) << ok;
    // The name with a zero byte needs its length of 3 spelled out: built from a plain C string,
    // the view would stop at that byte and hold just "a".
    for (std::string_view bad : {std::string_view(""), std::string_view("."), std::string_view(".."),
                                 std::string_view("a/b"), std::string_view("../../x"), std::string_view("a\0b", 3)})
        EXPECT_FALSE(is_safe_folder_name(bad)) << bad;
}

TEST(MediaPaths, NoParentComponent) {
    // A path is refused for a component that is exactly two dots, not for dots inside a name, so
    // "..x", "a.." and "..." pass. Empty and single-dot components do not leave the folder and
    // pass as well.
    for (const char* ok : {"media/a.png", "media//x", "media/./y", "media/..x/z", "media/a..", "media/x/..."})
        EXPECT_TRUE(is_safe_media_path(ok)) << ok;
    // An absolute path is refused too. The length 16 in the last entry takes in the zero byte and
    // the parent components behind it.
    for (std::string_view bad : {std::string_view("media/../x"), std::string_view("media/a/../../b"),
                                 std::string_view("media/.."), std::string_view("/media/x"),
                                 std::string_view("media/a\0/../../x", 16)})
        EXPECT_FALSE(is_safe_media_path(bad)) << bad;
}

TEST(DryRunNameCell, CutAtSeventeenBytesOnACharacter) {
    // Names of up to 20 bytes stay whole. Longer ones keep at most 17 bytes and get three dots,
    // which makes 20 again.
    EXPECT_EQ(dry_run_name_cell("exactly-twenty-bytes"), "exactly-twenty-bytes");
    EXPECT_EQ(dry_run_name_cell("twenty-one-bytes-long"), "twenty-one-bytes-...");
    // The 17th byte falls inside "é": the cut goes back to the character start.
    EXPECT_EQ(dry_run_name_cell("0123456789abcdef\xC3\xA9xyzxyz"), "0123456789abcdef...");
    // An escape is kept whole: the 17th byte falls inside "\x1b" or "\u{202e}".
    EXPECT_EQ(dry_run_name_cell("0123456789abcde\x1b[2Jxyz"), "0123456789abcde...");
    EXPECT_EQ(dry_run_name_cell("0123456789\xe2\x80\xae" "abcdefgh"), "0123456789...");
    // The limit counts the escaped text, not the three raw bytes. The escape is 8 bytes long, so
    // after 9 digits it ends exactly at byte 17 and is kept, while after 10 digits it would end at
    // 18 and is dropped.
    EXPECT_EQ(dry_run_name_cell("012345678\xe2\x80\xae" "abcdefgh"), "012345678\\u{202e}...");
}

TEST(MediaWalk, FilesRelativeToTheRunFolderLinksSkipped) {
    TempDir t;
    const fs::path media = t.path() / "media";
    fs::create_directories(media / "images" / "deep");
    std::ofstream(media / "images" / "a.png") << "a";
    std::ofstream(media / "images" / "deep" / "b.png") << "b";
    std::ofstream(t.path() / "outside.txt") << "o";
    // This link leads back to the folder being walked: following it would list the same files
    // again under longer paths.
    fs::create_directory_symlink(media, media / "images" / "loop");
    fs::create_symlink(t.path() / "outside.txt", media / "link.txt");
    const HeldFolder run = *HeldFolder::open(t.path());
    std::vector<std::string> out;
    collect_relative_file_paths(run, "media", out);
    // Directory entries come in no particular order, so the list is sorted before it is compared.
    std::sort(out.begin(), out.end());
    EXPECT_EQ(out, (std::vector<std::string>{"media/images/a.png", "media/images/deep/b.png"}));

    // A folder that does not exist adds nothing to the list.
    std::vector<std::string> none;
    collect_relative_file_paths(run, "missing", none);
    EXPECT_TRUE(none.empty());

    // Another run folder whose "media" is a link to this one's: what it
    // leads to is no media of that run.
    fs::create_directories(t.path() / "other");
    fs::create_directory_symlink(media, t.path() / "other" / "media");
    collect_relative_file_paths(*HeldFolder::open(t.path() / "other"), "media", none);
    EXPECT_TRUE(none.empty());
}

TEST(ExportCheckpointDb, PhasesErrorsFilesAndCounts) {
    TempDir t;
    {
        // The inner block ends the life of this checkpoint, so the open further down starts from
        // what was stored on disk.
        auto cp = open_export_checkpoint(*HeldFolder::open(t.path()));
        ASSERT_TRUE(cp.ok()) << cp.error().display();
        ExportCheckpoint& c = **cp;
        EXPECT_EQ(c.run_phase("r1"), std::nullopt);
        c.mark_run_error("r1", "boom");
        EXPECT_EQ(c.run_phase("r1"), "error");
        // The new phase replaces the error, so r1 no longer counts as a failed run: of the rows
        // here, only e1 is left for the error count.
        c.set_run_phase("r1", "parquet");
        c.set_run_phase("f1", "finished");
        c.set_run_phase("f2", "finished");
        c.mark_run_error("e1", "bad");
        const std::string signed_url = "https://storage.googleapis.com/b/o.png?X-Goog-Signature=abc&X-Goog-Expires=1";
        c.mark_file_done(signed_url, "media/o.png", 10);
        // The row is keyed by the address, so the second call updates the first one's path and
        // size. With the four addresses added below that makes 5 files, not 6, although those four
        // share one local path.
        c.mark_file_done(signed_url, "media/o2.png", 20);
        for (int i = 0; i < 4; ++i) c.mark_file_done("https://api.example/files/" + std::to_string(i), "m", 1);
        auto s = c.stats();
        EXPECT_EQ(s.finished_runs, 2u);
        EXPECT_EQ(s.error_runs, 1u);
        EXPECT_EQ(s.files_done, 5u);
    }
    // A second open keeps the rows; a new phase clears the error message.
    auto again = open_export_checkpoint(*HeldFolder::open(t.path()));
    ASSERT_TRUE(again.ok());
    EXPECT_EQ((*again)->run_phase("r1"), "parquet");
    // The tables are read directly to see what was really stored, such as the error column and the
    // shortened address.
    auto db = testing::open_sqlite_file(t.path() / ".velmora-export-checkpoint.db");
    ASSERT_TRUE(db.ok());
    auto st = (*db)->prepare("SELECT error IS NULL FROM runs WHERE wandb_run_id = 'r1'");
    ASSERT_TRUE(st.ok());
    ASSERT_TRUE(*st->step());
    EXPECT_EQ(st->column_int64(0), 1);
    // The pattern passes over the four rows whose path is "m" and leaves the single row of the
    // signed address.
    auto files = (*db)->prepare("SELECT url, local_path, size_bytes FROM files WHERE local_path LIKE 'media/%'");
    ASSERT_TRUE(files.ok());
    ASSERT_TRUE(*files->step());
    // The query part carries the signature, so a fixed marker is stored in its place.
    EXPECT_EQ(files->column_text(0), "https://storage.googleapis.com/b/o.png?<redacted_query>");
    EXPECT_EQ(files->column_text(1), "media/o2.png");
    EXPECT_EQ(files->column_int64(2), 20);
    EXPECT_FALSE(*files->step());
}

// Which stored phase a run of project "B" named "base" has reached: its own
// row, or a row keyed by the name alone that can only be its own; and
// "finished" only with its run.json in place.
TEST(ExportCheckpointDb, StoredPhaseOfARunInItsProject) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> rows;  // key, phase
        std::vector<std::string> files;                         // below the output folder; "/" ending: a folder
        std::optional<std::string> want;
        std::vector<std::string> keys_after;
    };
    using Rows = std::vector<std::pair<std::string, std::string>>;
    using Strings = std::vector<std::string>;
    // A row keyed by the name alone is accepted when the run's folder exists under B and under no
    // other project. It is then renamed to "B/base". A row that is not accepted stays under its
    // old key and gives no phase.
    const Case cases[] = {
        {"own row", Rows{{"B/base", "media"}}, Strings{"B/base/"}, "media", Strings{"B/base"}},
        {"own row, finished with run.json", Rows{{"B/base", "finished"}}, Strings{"B/base/run.json"}, "finished",
         Strings{"B/base"}},
        {"own row, finished without run.json", Rows{{"B/base", "finished"}}, Strings{"B/base/"}, std::nullopt,
         Strings{"B/base"}},
        {"another project's row", Rows{{"A/base", "finished"}}, Strings{"A/base/run.json"}, std::nullopt,
         Strings{"A/base"}},
        {"name alone, own folder", Rows{{"base", "finished"}}, Strings{"B/base/run.json"}, "finished",
         Strings{"B/base"}},
        {"name alone, no folder of its own", Rows{{"base", "finished"}}, Strings{"A/base/run.json"}, std::nullopt,
         Strings{"base"}},
        {"name alone, another project has the name", Rows{{"base", "parquet"}}, Strings{"A/base/", "B/base/"},
         std::nullopt, Strings{"base"}},
        {"own row before the name alone", Rows{{"base", "finished"}, {"B/base", "parquet"}}, Strings{"B/base/run.json"},
         "parquet", Strings{"B/base", "base"}},
    };
    for (const Case& c : cases) {
        TempDir t;
        for (const std::string& f : c.files) {
            // For "B/base/" the parent path is "B/base" itself, so the same call makes the folder
            // for both kinds of entry.
            fs::create_directories((t.path() / f).parent_path());
            if (f.back() != '/') std::ofstream(t.path() / f) << "{}";
        }
        auto cp = open_export_checkpoint(*HeldFolder::open(t.path()));
        ASSERT_TRUE(cp.ok());
        for (const auto& [key, phase] : c.rows) (*cp)->set_run_phase(key, phase);
        // This call may rename a row, so the keys must be read after it, not before.
        EXPECT_EQ(stored_export_run_phase(**cp, *HeldFolder::open(t.path()), "B", "base"), c.want) << c.what;
        std::vector<std::string> keys;
        for (const char* k : {"base", "A/base", "B/base"})
            if ((*cp)->run_phase(k)) keys.push_back(k);
        std::vector<std::string> want_keys = c.keys_after;
        // Both lists are sorted so that the order in which a case names its keys does not matter.
        std::sort(want_keys.begin(), want_keys.end());
        std::sort(keys.begin(), keys.end());
        EXPECT_EQ(keys, want_keys) << c.what;
    }
}

// A project folder that is a link leads to some other folder's runs: a
// run.json found through it finishes nothing of this export.
TEST(ExportCheckpointDb, StoredPhaseIsNotReachedThroughALink) {
    TempDir t;
    fs::create_directories(t.path() / "elsewhere" / "base");
    std::ofstream(t.path() / "elsewhere" / "base" / "run.json") << "{}";
    fs::create_directory_symlink(t.path() / "elsewhere", t.path() / "B");
    auto cp = open_export_checkpoint(*HeldFolder::open(t.path()));
    ASSERT_TRUE(cp.ok()) << cp.error().display();
    (*cp)->set_run_phase("B/base", "finished");
    // The row says finished and a run.json can be read through the link, so a lookup that followed
    // links would wrongly accept the run.
    EXPECT_EQ(stored_export_run_phase(**cp, *HeldFolder::open(t.path()), "B", "base"), std::nullopt);
}

TEST(ExportCheckpointDb, UnopenableDatabase) {
    TempDir t;
    // A folder in the place of the database file makes the open fail even for root, whom file
    // modes would not stop.
    fs::create_directories(t.path() / ".velmora-export-checkpoint.db");
    auto cp = open_export_checkpoint(*HeldFolder::open(t.path()));
    ASSERT_FALSE(cp.ok());
    const std::string want = "Failed to open export checkpoint DB " + (t.path() / ".velmora-export-checkpoint.db").string() + ": ";
    // Searching backwards from position 0 can match only at the start, so the prefix is fixed
    // while the cause after the colon is left open.
    EXPECT_EQ(cp.error().display().rfind(want, 0), 0u) << cp.error().display();
}

// Files of this process may grow to one byte while it lives: every write
// past it is refused (EFBIG), as a failing disk would.
class OneByteFiles {
public:
    OneByteFiles() {
        ::getrlimit(RLIMIT_FSIZE, &old_);
        // By default this signal ends the process at the first write past the limit. Ignored, it
        // lets the write return an error instead.
        old_signal_ = std::signal(SIGXFSZ, SIG_IGN);
        // Only the soft limit is lowered. A process without privileges could not raise a lowered
        // hard limit again, and the destructor has to.
        const rlimit one{1, old_.rlim_max};
        ::setrlimit(RLIMIT_FSIZE, &one);
    }
    // The limit is lifted before the signal handler comes back; the other way round, a write in
    // between could end the process.
    ~OneByteFiles() {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, old_signal_);
    }
    // A copy would restore the limit and the handler when it goes, while the other object still
    // relies on them.
    OneByteFiles(const OneByteFiles&) = delete;
    OneByteFiles& operator=(const OneByteFiles&) = delete;

private:
    rlimit old_{};
    void (*old_signal_)(int) = SIG_DFL;
};

// The file and the cause are named: writes the file system refuses, or a
// file that holds something else.
TEST(ExportCheckpointDb, TablesThatCannotBeCreated) {
    // In the first case the file can be created but not filled. In the second, 4096 times x stands
    // where SQLite expects its header.
    const std::pair<const char*, const char*> cases[] = {
        {"writes refused", "disk I/O error"},
        {"not a database", "file is not a database"},
    };
    for (const auto& [what, cause] : cases) {
        TempDir t;
        const fs::path db = t.path() / ".velmora-export-checkpoint.db";
        // The optional lets the limit begin in one branch and end at the reset, so that it covers
        // just the open call.
        std::optional<OneByteFiles> full;
        if (std::string_view(what) == "writes refused")
            full.emplace();
        else
            std::ofstream(db) << std::string(4096, 'x');
        auto cp = open_export_checkpoint(*HeldFolder::open(t.path()));
        // The limit holds for the whole process, so it must end before the checks: a failure
        // message written to a log file would be refused as well.
        full.reset();
        ASSERT_FALSE(cp.ok()) << what;
        EXPECT_EQ(cp.error().display(), "Failed to create export checkpoint tables in " + db.string() + ": " + cause)
            << what;
    }
}

}  // namespace
}  // namespace velmora
