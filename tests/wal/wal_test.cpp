#include "wal/wal.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "wal/wal_reader.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;

class WalTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("wal_test_" + std::to_string(::getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        path_ = dir_ / "run-abcd1234.velmora";
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string file_bytes() const {
        std::ifstream in(path_, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    void write_bytes(const std::string& b) const {
        std::ofstream(path_, std::ios::binary | std::ios::trunc) << b;
    }

    fs::path dir_, path_;
};

std::string rec(std::string_view payload) {
    std::string out;
    append_record(out, payload);
    return out;
}

TEST_F(WalTest, AppendsAreReadBackInOrderAndSurviveReopen) {
    {
        auto wal = Wal::open(path_);
        ASSERT_TRUE(wal.ok());
        ASSERT_TRUE(wal->append_wal_record("one").ok());
        wal->queue("two");
        wal->queue_owned(std::string("three"));
        EXPECT_EQ(wal->size(), 7u + 7u + 9u);
        ASSERT_TRUE(wal->flush().ok());
    }
    auto wal = Wal::open(path_);
    ASSERT_TRUE(wal.ok());
    EXPECT_EQ(wal->size(), 23u);  // earlier records stay in front
    ASSERT_TRUE(wal->append_wal_record("").ok());
    auto records = read_wal_records(path_);
    ASSERT_TRUE(records.ok());
    EXPECT_EQ(*records, (std::vector<std::string>{"one", "two", "three", ""}));
}

TEST_F(WalTest, OpeningCutsATornTailSoLaterRecordsStayFramed) {
    struct Case { std::string tail; };
    for (const auto& tail : {std::string("\0\0", 2), std::string("\0\0\0\x09" "abc", 7)}) {
        write_bytes(rec("kept") + tail);
        auto wal = Wal::open(path_);
        ASSERT_TRUE(wal.ok());
        EXPECT_EQ(wal->size(), 8u);
        ASSERT_TRUE(wal->append_wal_record("next").ok());
        EXPECT_EQ(file_bytes(), rec("kept") + rec("next"));
    }
}

// A bad length in the middle of the log is damage, not a torn tail: the
// reporter keeps the records after it and the damaged bytes beside the log.
TEST_F(WalTest, OpeningKeepsRecordsAfterMidLogCorruptionAndTheBytesAside) {
    auto decodes = [](std::string_view p) { return p.rfind("rec", 0) == 0; };
    const std::string damaged("\xff\xff\x00\x01zz", 6);
    const std::string head = rec("rec1") + rec("rec2");
    write_bytes(head + damaged + rec("rec3") + rec("rec4"));
    {
        auto wal = Wal::open(path_, decodes);
        ASSERT_TRUE(wal.ok()) << wal.error().display();
        ASSERT_TRUE(wal->append_wal_record("rec5").ok());
    }
    EXPECT_EQ(*read_wal_records(path_), (std::vector<std::string>{"rec1", "rec2", "rec3", "rec4", "rec5"}));
    auto aside = path_;
    aside += ".corrupt-" + std::to_string(head.size());
    std::ifstream in(aside, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), damaged);

    // Bytes after the bad length that never resume into records that decode
    // are a torn tail: cut, nothing set aside.
    fs::remove(aside);
    write_bytes(rec("rec1") + std::string("\0\0\0\x40", 4) + rec("junk"));
    auto wal = Wal::open(path_, decodes);
    ASSERT_TRUE(wal.ok());
    EXPECT_EQ(file_bytes(), rec("rec1"));
    EXPECT_FALSE(fs::exists(aside));
}

TEST_F(WalTest, ReaderSkipsTruncatedRecordAndStrayBytes) {
    write_bytes(rec("a") + rec("b") + std::string("\0\0\0\x05" "xy", 6));
    EXPECT_EQ(*read_wal_records(path_), (std::vector<std::string>{"a", "b"}));
    write_bytes(rec("a") + std::string("\0\0", 2));
    EXPECT_EQ(*read_wal_records(path_), (std::vector<std::string>{"a"}));
    EXPECT_FALSE(read_wal_records(dir_ / "missing").ok());
}

TEST_F(WalTest, FailedAppendIsCutBackToTheLastWholeRecord) {
    // A file-size limit makes the write stop part-way, as a full disk would.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        auto wal = Wal::open(path_);
        if (!wal.ok() || !wal->append_wal_record("first").ok()) ::_exit(2);
        rlimit old{};
        ::getrlimit(RLIMIT_FSIZE, &old);
        rlimit lim{20, old.rlim_max};
        ::setrlimit(RLIMIT_FSIZE, &lim);
        wal->queue("second");               // ends at 9 + 10 = 19 bytes
        wal->queue(std::string(50, 'x'));   // torn by the limit
        if (wal->flush().ok()) ::_exit(3);
        if (wal->size() != 19) ::_exit(4);
        ::setrlimit(RLIMIT_FSIZE, &old);
        if (!wal->append_wal_record("third").ok()) ::_exit(5);
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(*read_wal_records(path_), (std::vector<std::string>{"first", "second", "third"}));
    EXPECT_EQ(file_bytes().size(), 9u + 10u + 9u);
}

TEST_F(WalTest, ReplaceSwapsInANewFileAndKeepsAppending) {
    auto wal = Wal::open(path_);
    ASSERT_TRUE(wal->append_wal_record("old1").ok());
    ASSERT_TRUE(wal->append_wal_record("old2").ok());
    wal->queue("queued");
    ASSERT_TRUE(wal->replace(rec("new")).ok());
    ASSERT_TRUE(wal->append_wal_record("after").ok());
    EXPECT_EQ(*read_wal_records(path_), (std::vector<std::string>{"new", "after"}));
    EXPECT_FALSE(fs::exists(fs::path(path_.string() + ".tmp")));

    ASSERT_TRUE(wal->reset_wal().ok());
    EXPECT_EQ(wal->size(), 0u);
    EXPECT_EQ(fs::file_size(path_), 0u);
}

TEST_F(WalTest, FailedReplaceLeavesTheOldLog) {
    auto wal = Wal::open(path_);
    ASSERT_TRUE(wal->append_wal_record("keep").ok());
    fs::create_directory(fs::path(path_.string() + ".tmp"));  // the sibling cannot be written
    EXPECT_FALSE(wal->replace(rec("new")).ok());
    ASSERT_TRUE(wal->append_wal_record("more").ok());
    EXPECT_EQ(*read_wal_records(path_), (std::vector<std::string>{"keep", "more"}));
}

TEST(WholeRecordsEnd, StopsBeforeATornRecord) {
    EXPECT_EQ(whole_records_end(rec("ab") + rec("c")), 11u);
    EXPECT_EQ(whole_records_end(rec("ab") + std::string("\0\0\0\x03x", 5)), 6u);
}

}  // namespace
}  // namespace velmora
