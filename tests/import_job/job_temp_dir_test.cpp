// The job's private temporary folder: where it is made, its modes, the
// exclusive creation of files in it, and its removal.

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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
    EXPECT_EQ(file->parent_path(), dir->path());
    EXPECT_EQ(mode_of(*file), 0600u);
    EXPECT_EQ(fs::file_size(*file), 0u);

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

TEST_F(JobTempDirTest, MissingParentIsAClearError) {
    auto made = JobTempDir::create_in(root_ / "missing");
    ASSERT_FALSE(made.ok());
    EXPECT_NE(made.error().display().find("temporary folder"), std::string::npos) << made.error().display();
}

}  // namespace
}  // namespace velmora
