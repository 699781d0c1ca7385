// The job's private temporary folder: where it is made, its modes, the
// exclusive creation of files in it, and its removal.

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "files/marked_folder.hpp"
#include "import_job/job_temp_dir.hpp"

namespace velmora {
namespace {
namespace fs = std::filesystem;

class JobTempDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("job-temp-dir-test-" + std::to_string(::getpid()));
        fs::remove_all(root_);
        fs::create_directories(root_);
    }
    void TearDown() override { fs::remove_all(root_); }

    static unsigned mode_of(const fs::path& p) {
        struct stat st {};
        EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
        return st.st_mode & 07777;
    }

    fs::path root_;
};

TEST_F(JobTempDirTest, FolderIsPrivateInTmpdirAndGoesWithItsContent) {
    const char* old = std::getenv("TMPDIR");
    std::string saved = old ? old : "";
    ::setenv("TMPDIR", root_.c_str(), 1);
    auto made = JobTempDir::create();
    if (old) ::setenv("TMPDIR", saved.c_str(), 1); else ::unsetenv("TMPDIR");
    ASSERT_TRUE(made.ok()) << made.error().display();
    auto dir = std::move(*made);
    EXPECT_EQ(dir->path().parent_path(), root_);
    EXPECT_EQ(mode_of(dir->path()), 0700u);

    auto file = dir->create_file("velmora-wandb-run-0.parquet");
    ASSERT_TRUE(file.ok()) << file.error().display();
    EXPECT_EQ(*file, "velmora-wandb-run-0.parquet");
    EXPECT_EQ(mode_of(dir->path() / *file), 0600u);
    EXPECT_EQ(fs::file_size(dir->path() / *file), 0u);

    const fs::path where = dir->path();
    dir.reset();
    EXPECT_FALSE(fs::exists(where));
}

TEST_F(JobTempDirTest, ExistingNamesAndLinksAreNeverOpened) {
    auto dir = *JobTempDir::create_in(root_);
    ASSERT_TRUE(dir->create_file("taken").ok());
    EXPECT_FALSE(dir->create_file("taken").ok());

    // A link planted under a name must not lead the write elsewhere.
    const fs::path victim = root_ / "victim";
    { std::FILE* f = std::fopen(victim.c_str(), "w"); std::fputs("keep", f); std::fclose(f); }
    fs::create_symlink(victim, dir->path() / "linked");
    EXPECT_FALSE(dir->create_file("linked").ok());
    EXPECT_EQ(fs::file_size(victim), 4u);

    for (const char* bad : {"", ".", "..", "a/b", "../escape"})
        EXPECT_FALSE(dir->create_file(bad).ok()) << bad;
}

TEST_F(JobTempDirTest, RemoveIsFinalAndRepeatable) {
    auto dir = *JobTempDir::create_in(root_);
    ASSERT_TRUE(dir->create_file("x").ok());
    dir->remove();
    EXPECT_FALSE(fs::exists(dir->path()));
    dir->remove();
    EXPECT_FALSE(dir->create_file("y").ok());
}

// In a temporary directory without the sticky bit anyone may rename the
// job's folder and put a link to a folder of their choice in its place:
// the job goes on in its own folder, wherever it went, and the folder the
// link leads to gets nothing and loses nothing.
TEST_F(JobTempDirTest, AFolderSwappedForALinkIsNeverReachedThroughIt) {
    auto dir = *JobTempDir::create_in(root_);
    ASSERT_TRUE(dir->create_file("before").ok());
    const fs::path made = dir->path();
    const fs::path moved = root_ / "moved";
    const fs::path victim = root_ / "victim";
    fs::create_directories(victim);
    { std::FILE* f = std::fopen((victim / "keep").c_str(), "w"); std::fputs("victim's", f); std::fclose(f); }
    fs::rename(made, moved);
    fs::create_directory_symlink(victim, made);

    auto after = dir->create_file("after");
    ASSERT_TRUE(after.ok()) << after.error().display();
    auto fd = dir->open_file("before");
    ASSERT_TRUE(fd.ok()) << fd.error().display();
    ::close(*fd);
    EXPECT_TRUE(dir->remove_file("before").ok());
    EXPECT_TRUE(fs::exists(moved / "after"));
    EXPECT_FALSE(fs::exists(moved / "before"));

    dir->remove();
    // Emptied where it is; the name someone else put there is theirs.
    EXPECT_TRUE(fs::is_empty(moved));
    EXPECT_TRUE(fs::is_symlink(made));
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(victim)) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"keep"});
    EXPECT_EQ(fs::file_size(victim / "keep"), 8u);
}

TEST(BoundedNameTest, FitsAndStaysDistinct) {
    EXPECT_EQ(bounded_name("short.png", 40), "short.png");
    EXPECT_EQ(bounded_name(std::string(40, 'a'), 40), std::string(40, 'a'));

    const std::string a = std::string(300, 'x') + "-a.png";
    const std::string b = std::string(300, 'x') + "-b.png";
    const std::string ba = bounded_name(a, 40), bb = bounded_name(b, 40);
    EXPECT_EQ(ba.size(), 40u);
    EXPECT_EQ(ba.substr(0, 24), std::string(23, 'x') + "-");
    EXPECT_NE(ba, bb);
    EXPECT_EQ(ba, bounded_name(a, 40));  // the same name always gives the same result

    // U+00E9 is two bytes: the cut falls back before it, not inside it.
    const std::string accented = std::string(22, 'y') + "\xc3\xa9" + std::string(100, 'z');
    const std::string cut = bounded_name(accented, 40);
    EXPECT_EQ(cut.substr(0, 23), std::string(22, 'y') + "-");
    EXPECT_EQ(cut.size(), 39u);
}

TEST_F(JobTempDirTest, LongNamesAreShortenedDistinctly) {
    auto dir = *JobTempDir::create_in(root_);
    const std::string media(240, 'm');
    auto a = dir->create_file("velmora-wandb-run-media-0-" + media + ".png");
    auto b = dir->create_file("velmora-wandb-run-media-1-" + media + ".png");
    ASSERT_TRUE(a.ok()) << a.error().display();
    ASSERT_TRUE(b.ok()) << b.error().display();
    EXPECT_LE(a->string().size(), kMaxTempNameBytes);
    EXPECT_NE(*a, *b);
    EXPECT_TRUE(fs::exists(dir->path() / *a) && fs::exists(dir->path() / *b));
    EXPECT_EQ(dir->create_file("short")->filename(), "short");
}

// A folder with a partial segment in it, made by hand (no mark).
static fs::path leftover(const fs::path& parent, const std::string& name) {
    fs::path p = parent / name;
    fs::create_directories(p);
    std::FILE* f = std::fopen((p / "velmora-wandb-run-0.parquet").c_str(), "w");
    std::fputs("partial", f);
    std::fclose(f);
    return p;
}

// What a killed worker leaves: its marked job folder, the mark's lock gone
// with it, and a partial segment.
static fs::path abandoned(const fs::path& parent, const std::string& name) {
    auto held = HeldFolder::open(parent);
    EXPECT_TRUE(held);
    auto made = make_marked_folder(*held, "velmora-job-");
    EXPECT_TRUE(made && *made);
    fs::rename(parent / (*made)->name, parent / name);
    return leftover(parent, name);
}

TEST_F(JobTempDirTest, StartRemovesOnlyFoldersNoLiveWorkerHolds) {
    auto live = *JobTempDir::create_in(root_);
    ASSERT_TRUE(live->create_file("velmora-wandb-run-0.parquet").ok());
    const fs::path dead = abandoned(root_, "velmora-job-dead01");
    // A folder of the user's under the name, without the mark: theirs.
    const fs::path unmarked = leftover(root_, "velmora-job-mine01");
    const fs::path other_name = leftover(root_, "not-velmora-job-x");
    // A link under the folder name must not lead the removal elsewhere.
    const fs::path target = leftover(root_, "target");
    fs::create_directory_symlink(target, root_ / "velmora-job-link01");
    { std::FILE* f = std::fopen((root_ / "velmora-job-file01").c_str(), "w"); std::fclose(f); }

    EXPECT_EQ(remove_abandoned_job_temp_dirs_in(root_), 1u);
    EXPECT_FALSE(fs::exists(dead));
    EXPECT_TRUE(fs::exists(live->path() / "velmora-wandb-run-0.parquet"));
    EXPECT_TRUE(fs::exists(other_name));
    EXPECT_TRUE(fs::exists(unmarked / "velmora-wandb-run-0.parquet"));
    EXPECT_TRUE(fs::exists(target / "velmora-wandb-run-0.parquet"));
    EXPECT_TRUE(fs::is_symlink(root_ / "velmora-job-link01"));
    EXPECT_TRUE(fs::exists(root_ / "velmora-job-file01"));

    // Once its worker is done (here: the object gone), nothing holds it.
    const fs::path was_live = live->path();
    live.reset();
    EXPECT_FALSE(fs::exists(was_live));
    EXPECT_EQ(remove_abandoned_job_temp_dirs_in(root_), 0u);
}

TEST_F(JobTempDirTest, FoldersOfOtherUsersAreLeftAlone) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
    const fs::path theirs = abandoned(root_, "velmora-job-their1");
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    EXPECT_EQ(remove_abandoned_job_temp_dirs_in(root_), 0u);
    EXPECT_TRUE(fs::exists(theirs / "velmora-wandb-run-0.parquet"));
}

TEST_F(JobTempDirTest, MissingParentIsAClearError) {
    auto made = JobTempDir::create_in(root_ / "missing");
    ASSERT_FALSE(made.ok());
    EXPECT_NE(made.error().display().find("temporary folder"), std::string::npos) << made.error().display();
}

}  // namespace
}  // namespace velmora
