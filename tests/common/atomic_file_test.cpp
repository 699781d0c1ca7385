#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "common/atomic_file.hpp"
#include "support/test_dir.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;

using AtomicFileTest = testing::TestDirTest;

// A new file and a replaced one both end with exactly the new content and
// no temporary sibling (the old content is gone, not left behind).
TEST_F(AtomicFileTest, WritesOrReplacesWholeAndLeavesNoTemporaryFile) {
    const fs::path path = dir_ / "state.json";
    for (const std::string text : {"first", "second, longer than the first", "3"}) {
        ASSERT_TRUE(write_file_atomically(path, text).ok());
        EXPECT_EQ(testing::file_text(path), text);
        EXPECT_FALSE(fs::exists(atomic_temp_path(path)));
        EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
    }
}

TEST_F(AtomicFileTest, PartsWrittenWithoutACommitLeaveTheOldContent) {
    const fs::path path = dir_ / "state.json";
    ASSERT_TRUE(write_file_atomically(path, "old").ok());
    {
        auto writer = AtomicFileWriter::open(path);
        ASSERT_TRUE(writer.ok());
        ASSERT_TRUE(writer->append("new ").ok());
        ASSERT_TRUE(writer->append("parts").ok());
        EXPECT_EQ(testing::file_text(path), "old");
    }
    EXPECT_EQ(testing::file_text(path), "old");
    EXPECT_FALSE(fs::exists(atomic_temp_path(path)));
}

// A folder where the file should be is not replaced: the write fails and
// the folder stays as it was.
TEST_F(AtomicFileTest, AFolderInThePlaceOfTheFileStaysAndTheWriteFails) {
    const fs::path path = dir_ / "state.json";
    fs::create_directory(path);
    std::ofstream(path / "inside") << "kept";
    EXPECT_FALSE(write_file_atomically(path, "text").ok());
    ASSERT_TRUE(fs::is_directory(path));
    EXPECT_EQ(testing::file_text(path / "inside"), "kept");
}

}  // namespace
}  // namespace velmora
