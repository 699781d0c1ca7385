#include "config/private_file.hpp"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "config_env.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using PrivateFileTest = testing::ConfigEnv;

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
}

// The file at `path` as login and logout reach it: from its held folder.
OwnedName owned_at(const fs::path& path) {
    return *HeldFolder::open(path.parent_path())->owned(path.filename(), Whose::Everything);
}

std::size_t entries_in(const fs::path& dir) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST_F(PrivateFileTest, CreatesAndReplacesWithOwnerOnlyMode) {
    const fs::path path = root_ / "config.toml";
    const mode_t old_umask = ::umask(0);  // even a permissive umask gives 0600
    ASSERT_TRUE(write_private_file(owned_at(path), "first\n").ok());
    ::umask(old_umask);
    EXPECT_EQ(slurp(path), "first\n");
    EXPECT_EQ(mode_of(path), 0600u);

    ::chmod(path.c_str(), 0644);
    ASSERT_TRUE(write_private_file(owned_at(path), "").ok());
    EXPECT_EQ(slurp(path), "");
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(entries_in(root_), 3u);  // home, work, config.toml: no temporary left
}

TEST_F(PrivateFileTest, ReplacesTheTargetOfALink) {
    const fs::path real = root_ / "dotfiles" / "velmora.toml";
    write(real, "old");
    const fs::path link = root_ / "config.toml";
    fs::create_symlink(real, link);
    ASSERT_TRUE(write_private_file(owned_at(link), "new").ok());
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(slurp(real), "new");
}

TEST_F(PrivateFileTest, FailureLeavesTheOldFileAndNoTemporary) {
    const fs::path path = root_ / "config.toml";
    fs::create_directories(path / "sub");  // a directory cannot be replaced by a file
    auto st = write_private_file(owned_at(path), "x");
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().display().find("Failed to replace"), std::string::npos) << st.error().display();
    EXPECT_TRUE(fs::is_directory(path / "sub"));
    EXPECT_EQ(entries_in(root_), 3u);

    // The folder goes while the file is written: nothing is made elsewhere.
    fs::create_directories(root_ / "going");
    const OwnedName going = owned_at(root_ / "going" / "config.toml");
    fs::remove(root_ / "going");
    EXPECT_FALSE(write_private_file(going, "x").ok());
}

}  // namespace
}  // namespace velmora
