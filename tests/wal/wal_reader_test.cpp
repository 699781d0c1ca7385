#include "wal/wal_reader.hpp"

#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "wal/wal.hpp"
#include "files/held_folder.hpp"
#include "support/test_dir.hpp"
#include "wal_record_bytes.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;

using testing::file_text;
using testing::rec;

class WalReaderDamage : public testing::TestDirTest {
protected:
    void SetUp() override {
        TestDirTest::SetUp();
        path_ = dir_ / kLog;
    }

    // The run folder, held open as the reporter and sync hold it.
    HeldFolder held() const { return *HeldFolder::open(dir_); }
    static constexpr const char* kLog = "run-abcd1234.velmora";

    void write(const std::string& bytes) const { std::ofstream(path_, std::ios::binary | std::ios::trunc) << bytes; }
    fs::path aside(std::size_t offset) const {
        auto p = path_;
        p += ".corrupt-" + std::to_string(offset);
        return p;
    }
    std::vector<std::string> read(std::size_t piece, bool report) const {
        auto reader = WalRecordReader::open(held(), kLog, decodes, report, piece);
        EXPECT_TRUE(reader.ok());
        std::vector<std::string> out;
        while (true) {
            auto next = reader->next();
            EXPECT_TRUE(next.ok()) << next.error().display();
            if (!next.ok() || !*next) return out;
            out.emplace_back(**next);
        }
    }

    static bool decodes(std::string_view p) { return p.rfind("rec", 0) == 0; }

    fs::path path_;
};

std::string records(int from, int to, std::vector<std::string>& expected) {
    std::string out;
    for (int i = from; i <= to; ++i) {
        expected.push_back("rec" + std::to_string(i));
        out += rec(expected.back());
    }
    return out;
}

// Two damaged stretches and a torn tail: each stretch is set aside and read
// past, whatever the piece the log is read in, and nothing is held beyond
// a piece and a record.
TEST_F(WalReaderDamage, EveryDamageIsSetAsideAndTheRecordsAfterItAreRead) {
    std::vector<std::string> expected;
    const std::string head = records(1, 2, expected);
    const std::string first("\xff\xff\x00\x01zzzz", 8);
    const std::string middle = records(3, 40, expected);
    const std::string second("\x00\x10\x00\x00" "\0\0\0\0\0\0", 10);
    const std::string tail = records(41, 45, expected);
    const std::string torn = rec("rec46").substr(0, 6);
    write(head + first + middle + second + tail + torn);
    const std::size_t second_at = head.size() + first.size() + middle.size();

    for (std::size_t piece : {1u, 5u, 64u, 1u << 20}) {
        SCOPED_TRACE(::testing::Message() << "piece " << piece);
        fs::remove(aside(head.size()));
        fs::remove(aside(second_at));
        EXPECT_EQ(read(piece, true), expected);
        EXPECT_EQ(file_text(aside(head.size())), first);
        EXPECT_EQ(file_text(aside(second_at)), second);
    }
    // A later pass reads the same records and writes nothing.
    fs::remove(aside(head.size()));
    fs::remove(aside(second_at));
    EXPECT_EQ(read(7, false), expected);
    EXPECT_FALSE(fs::exists(aside(head.size())));
    EXPECT_FALSE(fs::exists(aside(second_at)));
}

// An offset inside the damage that happens to start a record which checks
// is not taken unless whole records that check follow it: the stray record
// goes aside with the damage.
TEST_F(WalReaderDamage, AStrayRecordInsideTheDamageIsNotTakenForTheResumePoint) {
    std::vector<std::string> expected;
    const std::string head = records(1, 1, expected);
    const std::string damage = std::string("\xff\xff\xff\x00", 4) + rec("recStray") + "\xee\xee\xee\xee\xee";
    const std::string rest = records(2, 12, expected);
    write(head + damage + rest);
    EXPECT_EQ(read(3, true), expected);
    EXPECT_EQ(file_text(aside(head.size())), damage);

    // A short log after the damage counts when it ends the file exactly.
    std::vector<std::string> few;
    const std::string short_rest = records(2, 3, few);
    write(head + damage + short_rest);
    few.insert(few.begin(), "rec1");
    EXPECT_EQ(read(64, false), few);
}

}  // namespace
}  // namespace velmora
