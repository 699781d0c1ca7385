// Export-folder scanning in both layouts: order, records and every message.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "import_wandb/folder_fixture.hpp"
#include "import_wandb/history_part.hpp"
#include "import_wandb/history_parts.hpp"
#include "import_wandb/scanner.hpp"

namespace velmora {
namespace {
namespace fs = std::filesystem;

// The scans as the import runs them: the source opened once, then read.
ExportLayout detect_manifest_layout(const fs::path& source) {
    // A source that cannot be opened counts as Legacy here, before the real detection is asked;
    // SourceThatIsNoFolder rests on this. The `velmora::` prefix matters: qualified lookup takes
    // the function declared in velmora itself before the one in this unnamed namespace, so the
    // call reaches the scanner and not this helper.
    auto held = HeldFolder::open(source);
    return held ? velmora::detect_manifest_layout(*held) : ExportLayout::Legacy;
}

// The default for `skipped` suits the tests that expect no skipped links. It belongs to the
// declaration and not to the function's type, so a call through a pointer has to pass the argument
// itself.
Result<std::vector<WandbRunDir>> scan_manifest_dir(const fs::path& source, const ScanSkipped& skipped = {}) {
    auto held = HeldFolder::open(source);
    // The open error becomes the scan's own error, so a caller sees one Result whether the source
    // could not be opened or a run in it failed.
    if (!held) return export_source_error(source, held.error());
    return velmora::scan_manifest_dir(*held, skipped);
}

Result<std::vector<WandbRunDir>> scan_export_dir(const fs::path& source, const ScanSkipped& skipped = {}) {
    auto held = HeldFolder::open(source);
    if (!held) return export_source_error(source, held.error());
    return velmora::scan_export_dir(*held, skipped);
}

// The part a scan found at `path`, as it hands it on to the reading.
HistoryPart part_found_at(const std::vector<WandbRunDir>& runs, const fs::path& path) {
    // Returns a copy of the whole part and not just its path, because open_history_part needs what
    // the scan recorded to notice a file swapped since. The match is on the path as the scan
    // spelled it, not on the file behind it.
    for (const WandbRunDir& run : runs)
        for (const HistoryPart& part : run.history_files)
            if (part.path == path) return part;
    // ADD_FAILURE marks the test failed but lets it go on, and a function returning a value cannot
    // use the ASSERT macros, so a part with just its path and file name filled in is returned.
    ADD_FAILURE() << "no part found at " << path;
    return HistoryPart{path, {}, path.filename(), {}};
}

// The helpers are public because the case tables call them from lambdas through a ScannerTest&.
// Each TEST_F body belongs to a derived class, which could not reach protected members through a
// reference to the base.
class ScannerTest : public testing::FolderTest {
public:
    // `history` is pasted into the manifest as it stands, so it must be the quoted,
    // comma-separated names, as in "a.parquet", "b.parquet". The run folder's name doubles as the
    // run id. A second call for the same run replaces its manifest.
    void manifest_run(const std::string& project, const std::string& run, const std::string& history = "") {
        write(fs::path(project) / run / "run.json", testing::manifest_json(run, history));
    }
    // Gives project/folder/id for each run in the order of the scan, so one comparison checks the
    // order as well as the set. In the manifest tests folder and id are the same; in the legacy
    // layout they differ, as in "proj/dir/a1".
    std::vector<std::string> listing(const std::vector<WandbRunDir>& runs) {
        std::vector<std::string> out;
        for (const auto& r : runs) out.push_back(r.project + "/" + r.dir_name + "/" + r.run_id);
        return out;
    }
};

TEST_F(ScannerTest, ManifestLayoutOrderAndRecords) {
    // Projects and runs are created in reverse, so the sorted listing expected below cannot come
    // from creation order.
    for (const char* p : {"b", "a"})
        for (const char* r : {"r2", "r1"}) manifest_run(p, r);
    write("a/r1/history_0.parquet", "x");
    write("a/r1/history_1.parquet", "x");
    // Rewrites the manifest of a/r1 now that its parts exist, naming them in reverse: the parts
    // must come back in the manifest's order, not by name. The next three entries (a folder
    // without run.json, a project starting with a dot, a plain file among the runs) must add no
    // run and no error.
    manifest_run("a", "r1", R"("history_1.parquet", "history_0.parquet")");
    mkdir("a/no_manifest");
    manifest_run(".cache", "hidden");
    write("a/loose_file", "x");

    EXPECT_EQ(detect_manifest_layout(dir_), ExportLayout::Manifest);
    auto runs = scan_manifest_dir(dir_);
    ASSERT_TRUE(runs.ok()) << runs.error().display();
    EXPECT_EQ(listing(*runs), (std::vector<std::string>{"a/r1/r1", "a/r2/r2", "b/r1/r1", "b/r2/r2"}));
    const WandbRunDir& first = (*runs)[0];
    EXPECT_EQ(first.run_dir, dir_ / "a" / "r1");
    EXPECT_EQ(testing::part_paths_of(first.history_files),
              (std::vector<fs::path>{dir_ / "a/r1/history_1.parquet", dir_ / "a/r1/history_0.parquet"}));
    // a/r2 lists no history, which is no error: it is still a run, with no parts.
    EXPECT_TRUE((*runs)[1].history_files.empty());
}

TEST_F(ScannerTest, ManifestLayoutFailures) {
    struct Case {
        std::string what;
        std::function<void(ScannerTest&)> lay_out;
        std::string message;  // "{dir}" stands for the folder
    };
    // Each of these fails the scan as a whole, unlike a part that exists but is unfit to read,
    // which marks its own run and lets the scan succeed.
    const Case cases[] = {
        {"missing parts named in order",
         [](ScannerTest& t) { t.write("p/r/history_0.parquet", "x");
             // Just history_0 exists, so the message must name the other two, in the order the
             // manifest lists them.
             t.manifest_run("p", "r", R"("history_0.parquet", "history_1.parquet", "history_2.parquet")"); },
         "Manifest {dir}/p/r/run.json references missing parquet files: {dir}/p/r/history_1.parquet, {dir}/p/r/history_2.parquet"},
        {"unparsable manifest",
         [](ScannerTest& t) { t.write("p/r/run.json", "{}"); },
         "Failed to parse {dir}/p/r/run.json: missing field `format_version` at line 1 column 2"},
        {"manifest that is a directory",
         [](ScannerTest& t) { t.mkdir("p/r/run.json"); },
         "Failed to read {dir}/p/r/run.json: Is a directory (os error 21)"},
        {"manifest not UTF-8",
         [](ScannerTest& t) { t.write("p/r/run.json", "{\"\xff\"}"); },
         "Failed to read {dir}/p/r/run.json: stream did not contain valid UTF-8"},
        {"absolute history entry",
         [](ScannerTest& t) { t.manifest_run("p", "r", R"("/etc/passwd")"); },
         "Manifest {dir}/p/r/run.json references a history file outside its run folder: /etc/passwd"},
        {"history entry climbing out",
         [](ScannerTest& t) { t.write("p/x.parquet", "x"); t.manifest_run("p", "r", R"("../x.parquet")"); },
         "Manifest {dir}/p/r/run.json references a history file outside its run folder: ../x.parquet"},
    };
    for (const Case& c : cases) {
        // Every case needs an empty folder: the broken run of the case before would otherwise
        // still be there, and its error could be the one reported.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        c.lay_out(*this);
        auto runs = scan_manifest_dir(dir_);
        ASSERT_FALSE(runs.ok()) << c.what;
        std::string want = c.message;
        // Replaces every "{dir}" (5 characters), as a message can hold several: the first case has
        // three, one for the manifest and two for the missing parts. The loop ends because the
        // folder's path does not itself contain "{dir}".
        for (size_t p; (p = want.find("{dir}")) != std::string::npos;) want.replace(p, 5, dir_.string());
        EXPECT_EQ(runs.error().display(), want) << c.what;
    }
}

TEST_F(ScannerTest, SourceThatIsNoFolder) {
    fs::path file = write("plain", "x");
    EXPECT_EQ(detect_manifest_layout(file), ExportLayout::Legacy);
    EXPECT_EQ(detect_manifest_layout(dir_ / "missing"), ExportLayout::Legacy);
    // Both scans have the same signature, so one loop covers them. The empty callback is spelled
    // out because default arguments do not carry over to function pointers.
    for (auto* scan : {&scan_manifest_dir, &scan_export_dir}) {
        auto runs = (*scan)(file, {});
        ASSERT_FALSE(runs.ok());
        EXPECT_EQ(runs.error().display(), "Source directory does not exist: " + file.string());
    }
}

// A part that leads out of its run folder or is no regular file is not
// left out: its run comes back with a problem naming the part (its import
// then fails alone), and the runs beside it are untouched. A link that
// stays inside counts.
TEST_F(ScannerTest, UnreadableHistoryPartMarksItsRunAlone) {
    struct Case {
        std::string what;
        std::function<void(ScannerTest&, const fs::path&)> make;  // makes the part at the path
        // The middle of the expected message: the manifest's path goes before it and the part's
        // path after it.
        std::string problem;
    };
    const Case cases[] = {
        {"link to a file outside", [](ScannerTest& t, const fs::path& part) {
             // The target lies inside the export folder but outside p/r, so the bound being tested
             // is the run folder and not the export.
             t.write("elsewhere.parquet", "x");
             fs::create_symlink(t.dir_ / "elsewhere.parquet", part); },
         "outside its run folder"},
        {"link to a device", [](ScannerTest&, const fs::path& part) { fs::create_symlink("/dev/zero", part); },
         "outside its run folder"},
        {"FIFO", [](ScannerTest&, const fs::path& part) { ::mkfifo(part.c_str(), 0600); },
         "that is not a regular file"},
        {"folder", [](ScannerTest&, const fs::path& part) { fs::create_directories(part); },
         "that is not a regular file"},
    };
    for (const Case& c : cases) {
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        // "good" sorts before "r", so the sound run is at index 0 and the marked one at index 1
        // below.
        write("p/good/history_0.parquet", "x");
        manifest_run("p", "good", R"("history_0.parquet")");
        write("p/r/history_1.parquet", "x");
        mkdir("p/r/sub");
        // The relative target is resolved from p/r/sub, where the link stands, so it leads to
        // p/r/history_1.parquet and stays inside the run folder in spite of its "..".
        fs::create_symlink("../history_1.parquet", dir_ / "p/r/sub/inside.parquet");
        // Comes after the writes above because symlinks and FIFOs need p/r to exist already.
        c.make(*this, dir_ / "p/r/history_0.parquet");
        manifest_run("p", "r", R"("sub/inside.parquet", "history_0.parquet", "history_1.parquet")");
        // Nothing writes to the FIFO, so a scan that opened it with a plain blocking read would
        // hang here instead of failing an expectation.
        auto runs = scan_manifest_dir(dir_);
        ASSERT_TRUE(runs.ok()) << c.what << ": " << runs.error().display();
        ASSERT_EQ(listing(*runs), (std::vector<std::string>{"p/good/good", "p/r/r"})) << c.what;
        EXPECT_EQ((*runs)[0].history_problem, std::nullopt) << c.what;
        EXPECT_EQ(testing::part_paths_of((*runs)[0].history_files), std::vector<fs::path>{dir_ / "p/good/history_0.parquet"}) << c.what;
        EXPECT_EQ((*runs)[1].history_problem,
                  "Manifest " + (dir_ / "p/r/run.json").string() + " references a history file " + c.problem + ": " +
                      (dir_ / "p/r/history_0.parquet").string())
            << c.what;
        // The part keeps the path the manifest lists, not that of the link's target, and it is
        // still there although the next entry is the one with the problem.
        EXPECT_EQ((*runs)[1].history_files.front().path, dir_ / "p/r/sub/inside.parquet") << c.what;
    }
}

// However often and under whatever names a run lists a file, it reads it
// once, in the place of its first listing.
TEST_F(ScannerTest, EachFileOfARunIsListedOnce) {
    write("p/r/history_0.parquet", "x");
    write("p/r/history_1.parquet", "y");
    // A hard link is a second name for the same file, so neither comparing paths nor resolving
    // links would show that the two are one.
    fs::create_hard_link(dir_ / "p/r/history_0.parquet", dir_ / "p/r/hard.parquet");
    // Five entries, two files: "./history_0.parquet", "hard.parquet" and the last entry all lead
    // to history_0, already listed first, which leaves history_0 and then history_1.
    manifest_run("p", "r",
                 R"("history_0.parquet", "./history_0.parquet", "history_1.parquet", "hard.parquet", "history_0.parquet")");
    auto runs = scan_manifest_dir(dir_);
    ASSERT_TRUE(runs.ok()) << runs.error().display();
    ASSERT_EQ(runs->size(), 1u);
    EXPECT_EQ(testing::part_paths_of((*runs)[0].history_files),
              (std::vector<fs::path>{dir_ / "p/r/history_0.parquet", dir_ / "p/r/history_1.parquet"}));

    fs::remove_all(dir_);
    write("p/r/qelv_p_abc_0.runhistory.parquet", "x");
    // The same rule in the legacy layout: parts 0 and 1 are one file, and the name with the lower
    // part number, which sorts first, is kept.
    fs::create_hard_link(dir_ / "p/r/qelv_p_abc_0.runhistory.parquet", dir_ / "p/r/qelv_p_abc_1.runhistory.parquet");
    auto legacy = scan_export_dir(dir_);
    ASSERT_TRUE(legacy.ok()) << legacy.error().display();
    ASSERT_EQ(legacy->size(), 1u);
    EXPECT_EQ(testing::part_paths_of((*legacy)[0].history_files), std::vector<fs::path>{dir_ / "p/r/qelv_p_abc_0.runhistory.parquet"});
}

// The reading opens the file the scan checked, from the run folder it was
// found in, or nothing: a part swapped for a link out of the run folder, or
// for another file, in between fails, naming no other file.
TEST_F(ScannerTest, APartSwappedAfterTheScanIsNotOpened) {
    write("p/r/history_0.parquet", "x");
    write("p/r/history_1.parquet", "y");
    write("p/r/history_2.parquet", "z");
    write("q/s/history_0.parquet", "w");
    manifest_run("p", "r", R"("history_0.parquet", "history_1.parquet", "history_2.parquet")");
    // The scan must run before the swaps below, since the parts it hands back stand for the files
    // as they were then.
    auto runs = scan_manifest_dir(dir_);
    ASSERT_TRUE(runs.ok()) << runs.error().display();
    const fs::path kept = dir_ / "p/r/history_1.parquet";
    const fs::path linked = dir_ / "p/r/history_0.parquet";
    const fs::path replaced = dir_ / "p/r/history_2.parquet";
    fs::rename(linked, dir_ / "p/r/old.parquet");
    // The link leads to another run's part in the same export, which is still outside p/r.
    fs::create_symlink(dir_ / "q/s/history_0.parquet", linked);
    // Renamed and not deleted, so the old file keeps its inode and the new history_2 written next
    // cannot be given the same inode number.
    fs::rename(replaced, dir_ / "p/r/old-2.parquet");
    write("p/r/history_2.parquet", "another");

    // The untouched part still opens although both its neighbours were swapped, so the check is
    // made for each part by itself.
    EXPECT_TRUE(open_history_part(part_found_at(*runs, kept)).ok());
    auto opened = open_history_part(part_found_at(*runs, linked));
    ASSERT_FALSE(opened.ok());
    // The message names the run folder and not where the link leads.
    EXPECT_EQ(opened.error().display(), "it leads outside " + (dir_ / "p/r").string());
    opened = open_history_part(part_found_at(*runs, replaced));
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().display(),
              "the file was replaced after the scan (it is not the file the scan checked)");
}

TEST_F(ScannerTest, DanglingManifestLinkIsNoManifest) {
    mkdir("p/r");
    // The link belongs to the user running the test, so what leaves the run out is its missing
    // target. The folder then counts as one without a manifest, whereas a run.json that is a
    // directory fails the scan.
    fs::create_symlink(dir_ / "nowhere.json", dir_ / "p/r/run.json");
    auto runs = scan_manifest_dir(dir_);
    ASSERT_TRUE(runs.ok());
    EXPECT_TRUE(runs->empty());
}

// A project, a run folder or a run.json that is a link is followed when the
// user running velmora (or root) owns it; another user's is left, named in
// a line of its own, in both layouts.
TEST_F(ScannerTest, OnlyTheUsersOwnLinksAreFollowed) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a link to another user needs root";
    const fs::path elsewhere = dir_ / "elsewhere";
    // lchown changes the owner of the link itself, where chown would follow it and change the
    // target. A failed ASSERT in here leaves just the lambda, not the test.
    const auto foreign = [](const fs::path& link) { ASSERT_EQ(::lchown(link.c_str(), 4242, 4242), 0); };
    struct Case {
        const char* plant;  // where another user's link stands
        bool legacy;
    } cases[] = {{"q", false}, {"p/s", false}, {"p/t/run.json", false}, {"q", true}, {"p/s", true}};
    for (const Case& c : cases) {
        fs::remove_all(dir_);
        // Runs moved elsewhere: one linked back by the user, one by another.
        write("elsewhere/proj/own/run.json", testing::manifest_json("own", ""));
        // Each run folder holds a manifest and a legacy part, so one tree serves both layouts. The
        // ids tell them apart: "own" comes from the manifest, "own1" from the file name.
        write("elsewhere/proj/own/qelv_x_own1_0.runhistory.parquet", "x");
        write("elsewhere/proj/theirs/run.json", testing::manifest_json("theirs", ""));
        write("elsewhere/proj/theirs/qelv_x_their1_0.runhistory.parquet", "x");
        write("export/p/r/run.json", testing::manifest_json("r", ""));
        write("export/p/r/qelv_x_r1_0.runhistory.parquet", "x");
        // This link is left to the user running the test, so p/own must turn up in every case,
        // beside the foreign link that must not be followed.
        fs::create_symlink(elsewhere / "proj/own", dir_ / "export/p/own");
        const fs::path link = dir_ / "export" / c.plant;
        if (std::string(c.plant) == "q") {
            fs::create_symlink(elsewhere / "proj", link);
        } else if (std::string(c.plant) == "p/s") {
            fs::create_symlink(elsewhere / "proj/theirs", link);
        } else {
            // Here p/t is a real folder and just its run.json is a link, so the folder has to be
            // made first.
            mkdir("export/p/t");
            fs::create_symlink(elsewhere / "proj/theirs/run.json", link);
        }
        foreign(link);
        std::vector<std::string> lines;
        auto runs = c.legacy ? scan_export_dir(dir_ / "export", [&](const std::string& l) { lines.push_back(l); })
                             : scan_manifest_dir(dir_ / "export", [&](const std::string& l) { lines.push_back(l); });
        ASSERT_TRUE(runs.ok()) << c.plant << ": " << runs.error().display();
        EXPECT_EQ(listing(*runs), c.legacy ? (std::vector<std::string>{"p/own/own1", "p/r/r1"})
                                           : (std::vector<std::string>{"p/own/own", "p/r/r"}))
            << c.plant;
        // Exactly one line is expected, naming the link itself, even for "q", whose target holds
        // two runs.
        EXPECT_EQ(lines, std::vector<std::string>{"Skipping " + link.string() +
                                                  ": it is a symbolic link of another user (uid 4242)"})
            << c.plant;
    }
}

TEST_F(ScannerTest, HiddenProjectIsDetectedButNotScanned) {
    manifest_run(".cache", "r");
    // Detection counts the hidden project although the manifest scan then passes over it, so such
    // an export is read as the manifest layout and yields no runs.
    EXPECT_EQ(detect_manifest_layout(dir_), ExportLayout::Manifest);
    auto runs = scan_manifest_dir(dir_);
    ASSERT_TRUE(runs.ok());
    EXPECT_TRUE(runs->empty());
    // The legacy scanner skips no project name.
    write(".cache/r/qelv_x_ab1_0.runhistory.parquet", "x");
    auto legacy = scan_export_dir(dir_);
    ASSERT_TRUE(legacy.ok());
    EXPECT_EQ(listing(*legacy), std::vector<std::string>{".cache/r/ab1"});
}

TEST_F(ScannerTest, LegacyLayoutPartsAndRuns) {
    for (const char* f : {"qelv_proj_b2_10.runhistory.parquet", "qelv_proj_b2_2.runhistory.parquet",
                          "qelv_proj_b2_0.runhistory.parquet", "qelv_x_y_a1_3.runhistory.parquet",
                          "qelv_x_a1_4294967296.runhistory.parquet",
                          "qelv_x_a1_\xd9\xa1.runhistory.parquet",  // Arabic-Indic digit one
                          "qelv_x_A1_1.runhistory.parquet", "qelv_x_a1_1.runhistory.parquet.tmp",
                          "config.json", "metadata.json"})
        write(fs::path("proj/dir") / f, "x");
    // A folder with metadata but no history part gives no run in the legacy layout.
    write("proj/only_meta/config.json", "{}");
    EXPECT_EQ(detect_manifest_layout(dir_), ExportLayout::Legacy);
    auto runs = scan_export_dir(dir_);
    ASSERT_TRUE(runs.ok()) << runs.error().display();
    // One folder yields two runs, because legacy parts are grouped by the id in their file names.
    // The name with the upper-case A1 and the one ending in .tmp are not taken as parts, so
    // neither adds a run or a part.
    EXPECT_EQ(listing(*runs), (std::vector<std::string>{"proj/dir/a1", "proj/dir/b2"}));
    const fs::path d = dir_ / "proj/dir";
    // Parts sort by number: 0, 2, 10. Sorted as text, 10 would come before 2.
    EXPECT_EQ(testing::part_paths_of((*runs)[1].history_files),
              (std::vector<fs::path>{d / "qelv_proj_b2_0.runhistory.parquet", d / "qelv_proj_b2_2.runhistory.parquet",
                                     d / "qelv_proj_b2_10.runhistory.parquet"}));
    // Part numbers that do not read as 32-bit ASCII numbers count as 0 and
    // sort first, keeping directory order among themselves.
    ASSERT_EQ((*runs)[0].history_files.size(), 3u);
    // 4294967296 is 2^32, one more than 32 bits hold, so it counts as 0, as does the Arabic-Indic
    // digit; part 3 therefore comes last. Its name also shows that the text before the id may hold
    // underscores: "x_y" and "x" both lead to run a1.
    EXPECT_EQ((*runs)[0].history_files[2].path, d / "qelv_x_y_a1_3.runhistory.parquet");
    EXPECT_EQ((*runs)[0].run_dir, d);
}

TEST_F(ScannerTest, UnreadableFolders) {
    // Root reads a folder whatever its mode, so the expected error would not arise.
    if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
    write("p/r/qelv_x_a1_0.runhistory.parquet", "x");
    ::chmod((dir_ / "p/r").c_str(), 0);
    // The mode is put back right after the scan and before any ASSERT, which could leave the test
    // early with a folder that the clean-up cannot enter.
    auto runs = scan_export_dir(dir_);
    ::chmod((dir_ / "p/r").c_str(), 0755);
    ASSERT_FALSE(runs.ok());
    EXPECT_EQ(runs.error().display(), "Failed to read run dir " + (dir_ / "p/r").string() + ": Permission denied (os error 13)");
}

}  // namespace
}  // namespace velmora
