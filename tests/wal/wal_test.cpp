#include "wal/wal.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "wal/wal_reader.hpp"
#include "files/held_folder.hpp"
#include "support/test_dir.hpp"
#include "wal_record_bytes.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;

using testing::rec;

class WalTest : public testing::TestDirTest {
protected:
    void SetUp() override {
        TestDirTest::SetUp();
        path_ = dir_ / kLog;
    }

    // The run folder, held open as the reporter and sync hold it.
    HeldFolder held() const { return *HeldFolder::open(dir_); }
    static constexpr const char* kLog = "run-abcd1234.velmora";

    std::string file_bytes() const { return testing::file_text(path_); }
    void write_bytes(const std::string& b) const {
        std::ofstream(path_, std::ios::binary | std::ios::trunc) << b;
    }

    fs::path path_;
};

// Runs `child` in a forked process, where SIGXFSZ is ignored so that a write
// past the file-size limit fails as a full disk would, and returns its exit
// status (0: every step passed).
int run_in_child(const std::function<int()>& child) {
    pid_t pid = ::fork();
    if (pid == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        ::_exit(child());
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// Limits the size of files this process writes; returns the old limit.
rlimit limit_file_size(rlim_t bytes) {
    rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    rlimit lim{bytes, old.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    return old;
}

TEST_F(WalTest, AppendsAreReadBackInOrderAndSurviveReopen) {
    {
        auto wal = Wal::open(held(), kLog);
        ASSERT_TRUE(wal.ok());
        ASSERT_TRUE(wal->append_wal_record("one").ok());
        wal->queue("two");
        wal->queue_owned(std::string("three"));
        EXPECT_EQ(wal->size(), 7u + 7u + 9u);
        ASSERT_TRUE(wal->flush().ok());
    }
    auto wal = Wal::open(held(), kLog);
    ASSERT_TRUE(wal.ok());
    EXPECT_EQ(wal->size(), 23u);  // earlier records stay in front
    ASSERT_TRUE(wal->append_wal_record("").ok());
    auto records = read_wal_records(held(), kLog);
    ASSERT_TRUE(records.ok());
    EXPECT_EQ(*records, (std::vector<std::string>{"one", "two", "three", ""}));
}

TEST_F(WalTest, OpeningCutsATornTailSoLaterRecordsStayFramed) {
    struct Case { std::string tail; };
    for (const auto& tail : {std::string("\0\0", 2), std::string("\0\0\0\x09" "abc", 7)}) {
        write_bytes(rec("kept") + tail);
        auto wal = Wal::open(held(), kLog);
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
        auto wal = Wal::open(held(), kLog, decodes);
        ASSERT_TRUE(wal.ok()) << wal.error().display();
        ASSERT_TRUE(wal->append_wal_record("rec5").ok());
    }
    EXPECT_EQ(*read_wal_records(held(), kLog), (std::vector<std::string>{"rec1", "rec2", "rec3", "rec4", "rec5"}));
    auto aside = path_;
    aside += ".corrupt-" + std::to_string(head.size());
    EXPECT_EQ(testing::file_text(aside), damaged);

    // Bytes after the bad length that never resume into records that decode
    // are a torn tail: cut, nothing set aside.
    fs::remove(aside);
    write_bytes(rec("rec1") + std::string("\0\0\0\x40", 4) + rec("junk"));
    auto wal = Wal::open(held(), kLog, decodes);
    ASSERT_TRUE(wal.ok());
    EXPECT_EQ(file_bytes(), rec("rec1"));
    EXPECT_FALSE(fs::exists(aside));
}

// Each damaged stretch is set aside on its own and every whole record
// around them stays, whatever follows the first damage: a second damaged
// stretch, or a torn last record (the only bytes cut).
TEST_F(WalTest, OpeningKeepsRecordsAroundEachDamagedStretchAndCutsOnlyATornTail) {
    auto decodes = [](std::string_view p) { return p.rfind("rec", 0) == 0; };
    const std::string damaged("\xff\xff\x00\x01zz", 6);
    const std::string torn("\0\0\0\x09" "rec", 7);
    const std::string head = rec("rec1") + rec("rec2");
    // Records between two damaged stretches are taken for the log's when
    // enough of them decode in a row.
    std::string middle;
    std::vector<std::string> all{"rec1", "rec2"};
    for (std::size_t i = 0; i < WalRecordReader::kResyncConfirm; ++i) {
        all.push_back("rec-m" + std::to_string(i));
        middle += rec(all.back());
    }
    all.push_back("rec5");
    all.push_back("rec6");
    struct Case {
        std::string file;
        std::vector<std::uint64_t> aside_at;  // offsets of the damaged stretches
    };
    const Case cases[] = {
        {head + damaged + middle + damaged + rec("rec5"),
         {head.size(), head.size() + damaged.size() + middle.size()}},
        {head + damaged + middle + rec("rec5") + torn, {head.size()}},
        {head + damaged + middle + damaged + rec("rec5") + torn,
         {head.size(), head.size() + damaged.size() + middle.size()}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "file of " << c.file.size() << " bytes");
        for (const auto& entry : fs::directory_iterator(dir_)) fs::remove(entry.path());
        write_bytes(c.file);
        {
            auto wal = Wal::open(held(), kLog, decodes);
            ASSERT_TRUE(wal.ok()) << wal.error().display();
            ASSERT_TRUE(wal->append_wal_record("rec6").ok());
        }
        EXPECT_EQ(*read_wal_records(held(), kLog), all);
        std::size_t asides = 0;
        for (const auto& entry : fs::directory_iterator(dir_))
            asides += entry.path().filename().string().find(".corrupt-") != std::string::npos;
        EXPECT_EQ(asides, c.aside_at.size());
        for (auto at : c.aside_at) {
            auto aside = path_;
            aside += ".corrupt-" + std::to_string(at);
            EXPECT_EQ(testing::file_text(aside), damaged) << aside;
        }
    }
}

// Damaged bytes that cannot be kept aside are not cut: the open fails and
// the log stays as it was.
TEST_F(WalTest, OpeningFailsRatherThanCutDamageItCannotKeepAside) {
    auto decodes = [](std::string_view p) { return p.rfind("rec", 0) == 0; };
    const std::string damaged = std::string("\xff\xff\x00\x01", 4) + std::string(200, 'z');
    std::string middle;
    for (std::size_t i = 0; i < WalRecordReader::kResyncConfirm; ++i) middle += rec("rec-m" + std::to_string(i));
    const std::string file = rec("rec1") + damaged + middle + rec("rec3");
    write_bytes(file);
    // No room for the damaged bytes' copy, as on a full disk.
    EXPECT_EQ(run_in_child([&] {
                  limit_file_size(100);
                  auto wal = Wal::open(held(), kLog, decodes);
                  if (wal.ok()) return 1;
                  return wal.error().display().find("corruption") != std::string::npos ? 0 : 2;
              }),
              0);
    EXPECT_EQ(file_bytes(), file);
}

// Damage kept aside never takes the place of anything: a later log of the
// run damaged at the same offset keeps its bytes under the next number, and
// what someone planted at the name (a link, a FIFO, another file) is
// neither followed, written through, nor taken for a keep.
TEST_F(WalTest, DamageKeptAsideNeverReplacesWhatStandsAtItsName) {
    auto decodes = [](std::string_view p) { return p.rfind("rec", 0) == 0; };
    const std::string head = rec("rec1");
    auto damaged = [](char fill) { return std::string("\xff\xff\x00\x01", 4) + std::string(3, fill); };
    auto damage_and_open = [&](char fill) {
        write_bytes(head + damaged(fill) + rec("rec2") + rec("rec3"));
        auto wal = Wal::open(held(), kLog, decodes);
        ASSERT_TRUE(wal.ok()) << wal.error().display();
        EXPECT_EQ(file_bytes(), head + rec("rec2") + rec("rec3"));
    };
    const std::string name = path_.string() + ".corrupt-" + std::to_string(head.size());
    damage_and_open('a');
    damage_and_open('b');
    // Killed once it had kept them and opened again: the same bytes are the
    // same keep, never a second copy.
    damage_and_open('b');
    EXPECT_EQ(testing::file_text(name), damaged('a'));
    EXPECT_EQ(testing::file_text(name + ".1"), damaged('b'));
    EXPECT_FALSE(fs::exists(name + ".2"));

    const fs::path victim = dir_ / "victim";
    const std::function<void(const fs::path&)> plants[] = {
        [&](const fs::path& at) { fs::create_symlink(victim, at); },
        [&](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
        [&](const fs::path& at) { std::ofstream(at) << damaged('c'); ::link(at.c_str(), (at.string() + ".x").c_str()); },
    };
    for (const auto& plant : plants) {
        for (const auto& entry : fs::directory_iterator(dir_)) fs::remove(entry.path());
        std::ofstream(victim) << "untouched";
        plant(name);
        damage_and_open('c');
        EXPECT_EQ(testing::file_text(victim), "untouched");
        EXPECT_EQ(testing::file_text(name + ".1"), damaged('c'));
    }
}

TEST_F(WalTest, ReaderSkipsTruncatedRecordAndStrayBytes) {
    write_bytes(rec("a") + rec("b") + std::string("\0\0\0\x05" "xy", 6));
    EXPECT_EQ(*read_wal_records(held(), kLog), (std::vector<std::string>{"a", "b"}));
    write_bytes(rec("a") + std::string("\0\0", 2));
    EXPECT_EQ(*read_wal_records(held(), kLog), (std::vector<std::string>{"a"}));
    EXPECT_FALSE(read_wal_records(held(), "missing").ok());
}

TEST_F(WalTest, FailedAppendIsCutBackToTheLastWholeRecord) {
    // A file-size limit makes the write stop part-way, as a full disk would.
    ASSERT_EQ(run_in_child([&] {
                  auto wal = Wal::open(held(), kLog);
                  if (!wal.ok() || !wal->append_wal_record("first").ok()) return 2;
                  rlimit old = limit_file_size(20);
                  wal->queue("second");              // ends at 9 + 10 = 19 bytes
                  const std::string torn(50, 'x');   // torn by the limit
                  wal->queue(torn);
                  if (wal->flush().ok()) return 3;
                  if (wal->size() != 19) return 4;
                  ::setrlimit(RLIMIT_FSIZE, &old);
                  return wal->append_wal_record("third").ok() ? 0 : 5;
              }),
              0);
    EXPECT_EQ(*read_wal_records(held(), kLog), (std::vector<std::string>{"first", "second", "third"}));
    EXPECT_EQ(file_bytes().size(), 9u + 10u + 9u);
}

// Frames are queued as views into the receive buffer, each payload right
// behind its own length prefix: the log must hold exactly those records,
// whichever bytes happen to lie between two views, and a write torn inside
// a run of such frames is still cut back to the last whole record.
TEST_F(WalTest, FramesViewedInTheReceiveBufferAreLoggedWholeAndCutBackWhole) {
    const std::string big(30, 'c');
    std::string received = rec("a") + rec("") + rec("bb") + rec(big) + "ZZZZ" + "pay" + rec("d");
    auto view = [&](std::size_t at, std::size_t n) { return std::string_view(received).substr(at, n); };
    // Offsets of the payloads in `received`.
    const std::size_t a = 4, empty = 9, bb = 13, c = 19, pay = 53, d = 60;
    auto queue_all = [&](Wal& wal) {
        wal.queue(view(a, 1));
        wal.queue(view(empty, 0));
        wal.queue(view(bb, 2));
        wal.queue(view(c, big.size()));
        wal.queue(view(pay, 3));  // preceded by stray bytes, not by its prefix
        wal.queue(view(d, 1));
    };
    const std::string expected = rec("a") + rec("") + rec("bb") + rec(big) + rec("pay") + rec("d");
    {
        auto wal = Wal::open(held(), kLog);
        ASSERT_TRUE(wal.ok());
        queue_all(*wal);
        ASSERT_TRUE(wal->flush().ok());
        EXPECT_EQ(wal->size(), expected.size());
    }
    EXPECT_EQ(file_bytes(), expected);

    fs::remove(path_);
    ASSERT_EQ(run_in_child([&] {
                  auto wal = Wal::open(held(), kLog);
                  if (!wal.ok()) return 2;
                  rlimit old = limit_file_size(30);  // inside the 34-byte record of c's
                  queue_all(*wal);
                  if (wal->flush().ok()) return 3;
                  if (wal->size() != 5 + 4 + 6) return 4;
                  ::setrlimit(RLIMIT_FSIZE, &old);
                  return wal->append_wal_record("e").ok() ? 0 : 5;
              }),
              0);
    EXPECT_EQ(file_bytes(), rec("a") + rec("") + rec("bb") + rec("e"));
}

TEST_F(WalTest, ReplaceSwapsInANewFileAndKeepsAppending) {
    auto wal = Wal::open(held(), kLog);
    ASSERT_TRUE(wal->append_wal_record("old1").ok());
    ASSERT_TRUE(wal->append_wal_record("old2").ok());
    wal->queue("queued");
    ASSERT_TRUE(wal->replace(rec("new")).ok());
    ASSERT_TRUE(wal->append_wal_record("after").ok());
    EXPECT_EQ(*read_wal_records(held(), kLog), (std::vector<std::string>{"new", "after"}));
    EXPECT_FALSE(fs::exists(fs::path(path_.string() + ".tmp")));

    ASSERT_TRUE(wal->reset_wal().ok());
    EXPECT_EQ(wal->size(), 0u);
    EXPECT_EQ(fs::file_size(path_), 0u);
}

TEST_F(WalTest, FailedReplaceLeavesTheOldLog) {
    // A file-size limit makes the new file's write fail, as a full disk would.
    ASSERT_EQ(run_in_child([&] {
                  auto wal = Wal::open(held(), kLog);
                  if (!wal.ok() || !wal->append_wal_record("keep").ok()) return 2;
                  rlimit old = limit_file_size(20);
                  if (wal->replace(rec(std::string(50, 'n'))).ok()) return 3;
                  ::setrlimit(RLIMIT_FSIZE, &old);
                  return wal->append_wal_record("more").ok() ? 0 : 4;
              }),
              0);
    EXPECT_EQ(*read_wal_records(held(), kLog), (std::vector<std::string>{"keep", "more"}));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

// A link planted where the new file of a rewrite could go is never followed:
// the file it points to stays, and the log is a plain file after the rewrite.
TEST_F(WalTest, ReplaceNeverFollowsALinkPlantedBesideTheLog) {
    const fs::path victim = dir_ / "victim";
    std::ofstream(victim) << "untouched";
    fs::create_symlink(victim, fs::path(path_.string() + ".tmp"));
    auto wal = Wal::open(held(), kLog);
    ASSERT_TRUE(wal->append_wal_record("old").ok());
    ASSERT_TRUE(wal->replace(rec("new")).ok());
    ASSERT_TRUE(wal->append_wal_record("after").ok());
    EXPECT_EQ(*read_wal_records(held(), kLog), (std::vector<std::string>{"new", "after"}));
    EXPECT_FALSE(fs::is_symlink(path_));
    std::ifstream in(victim);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "untouched");
}

// Read a piece at a time, a log gives what a whole read gives: records that
// straddle pieces or outgrow one, damage in the middle set aside and read
// past, a torn tail and stray bytes dropped.
TEST_F(WalTest, PiecewiseReaderGivesWhatAWholeReadGives) {
    auto decodes = [](std::string_view p) { return p.rfind("rec", 0) == 0; };
    const std::string big = "rec-" + std::string(300, 'b');
    const std::string damaged("\xff\xff\x00\x01zz", 6);
    const std::string head = rec("rec1") + rec(big) + rec("");
    const std::vector<std::string> whole{"rec1", big, "", "rec3", "rec4"};
    const std::string rest = rec("rec3") + rec("rec4");
    for (const std::string& file : {head + damaged + rest, head + rest + std::string("\0\0\0\x09" "rec", 7),
                                    head + rest + std::string("\0\0", 2)}) {
        write_bytes(file);
        const bool mid_log = file.size() == head.size() + damaged.size() + rest.size();
        for (std::size_t piece : {1u, 3u, 7u, 64u, 1u << 20}) {
            SCOPED_TRACE(::testing::Message() << "piece " << piece << ", file of " << file.size());
            auto aside = path_;
            aside += ".corrupt-" + std::to_string(head.size());
            fs::remove(aside);
            auto reader = WalRecordReader::open(held(), kLog, decodes, true, piece);
            ASSERT_TRUE(reader.ok());
            std::vector<std::string> got;
            std::vector<std::uint64_t> offsets;
            while (true) {
                offsets.push_back(reader->offset());
                auto next = reader->next();
                ASSERT_TRUE(next.ok()) << next.error().display();
                if (!*next) break;
                got.emplace_back(**next);
            }
            EXPECT_EQ(got, whole);
            EXPECT_EQ(fs::exists(aside), mid_log);
            // Reading on from where a record starts gives the rest.
            reader->seek(offsets[1]);
            auto second = reader->next();
            ASSERT_TRUE(second.ok() && *second);
            EXPECT_EQ(**second, big);
        }
    }
}

TEST(WholeRecordsEnd, StopsBeforeATornRecord) {
    EXPECT_EQ(whole_records_end(rec("ab") + rec("c")), 11u);
    EXPECT_EQ(whole_records_end(rec("ab") + std::string("\0\0\0\x03x", 5)), 6u);
}

}  // namespace
}  // namespace velmora
