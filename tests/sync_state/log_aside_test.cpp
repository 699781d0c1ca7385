// Records a sync cannot place, kept beside the log before the log is
// emptied: whole, in log order, under a name that tells what they are.
#include "sync_state/log_aside.hpp"

#include <gtest/gtest.h>

#include "common/sha256.hpp"
#include "support/test_dir.hpp"
#include "sync/wal_fixture.hpp"

namespace velmora {
namespace {

using namespace velmora::testing;

class LogAside : public TestDirTest {};

TEST_F(LogAside, UnreplayableRecordsGoAsideWholeUnderTheDigestOfWhatTheyHold) {
    const auto wal = dir_ / "run-r1.velmora";
    const std::string early = frame(pack(m_record(1, 1.0, {1.0})));  // before any init
    const std::string early_names = frame(pack(J{{"type", "metric_names"}, {"metric_names", {"b"}}}));
    const std::string undecodable = frame(std::string("\xc1\x00", 2));
    // Damage in the middle is not a record: recovery keeps it in a file of
    // its own, and this pass neither reports nor copies it.
    const std::string damage = std::string("\xff\xff\xff\xf0", 4) + "not a record";
    std::string log = early + early_names + frame(pack(init_record({"a"}))) + frame(pack(m_record(2, 2.0, {2.0}))) +
                      undecodable + damage;
    for (int step = 3; step < 6; ++step) log += frame(pack(m_record(step, step, {1.0})));
    write_text(wal, log);

    auto kept = keep_unreplayable_records_aside(wal, "r1");
    ASSERT_TRUE(kept) << kept.error().display();
    ASSERT_TRUE(*kept);
    EXPECT_EQ((*kept)->records, 2u);
    EXPECT_EQ(file_text((*kept)->file), early + undecodable);
    EXPECT_EQ((*kept)->file, unreplayable_records_aside_path(wal, sha256_hex(early + undecodable)));
    EXPECT_EQ(log_files_kept_aside(wal), std::vector<std::filesystem::path>{(*kept)->file});
    EXPECT_EQ(file_text(wal), log);

    // Kept again (a sync that died before it emptied the log): the same
    // file, not a second copy of the same bytes.
    auto again = keep_unreplayable_records_aside(wal, "r1");
    ASSERT_TRUE(again && *again);
    EXPECT_EQ((*again)->file, (*kept)->file);
    EXPECT_EQ(file_text((*kept)->file), early + undecodable);
    EXPECT_EQ(log_files_kept_aside(wal).size(), 1u);
}

TEST_F(LogAside, ALogWhoseRecordsAllPlaceKeepsNothing) {
    const auto wal = dir_ / "run-r1.velmora";
    write_wal(wal, {init_record({"a"}), m_record(1, 1.0, {1.0}), histogram_record("h", 2, 2.0)});
    auto kept = keep_unreplayable_records_aside(wal, "r1");
    ASSERT_TRUE(kept) << kept.error().display();
    EXPECT_FALSE(*kept);
    EXPECT_TRUE(log_files_kept_aside(wal).empty());
}

}  // namespace
}  // namespace velmora
