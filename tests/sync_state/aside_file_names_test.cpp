// Records a sync cannot place, kept beside the log before the log is
// emptied: whole, in log order, under a name that tells what they are.
#include "sync_state/aside_file_names.hpp"

#include <sys/stat.h>

#include <functional>

#include <gtest/gtest.h>

#include "basics/sha256.hpp"
#include "support/test_dir.hpp"
#include "sync/wal_fixture.hpp"

namespace velmora {
namespace {

using namespace velmora::testing;

class LogAside : public TestDirTest {
protected:
    HeldFolder run() const { return *HeldFolder::open(dir_); }
    static constexpr const char* kLog = "run-r1.velmora";
};

TEST_F(LogAside, UnreplayableRecordsGoAsideWholeUnderTheDigestOfWhatTheyHold) {
    const auto wal = dir_ / kLog;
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

    auto kept = keep_unreplayable_records_aside(run(), kLog, "r1");
    ASSERT_TRUE(kept) << kept.error().display();
    ASSERT_TRUE(*kept);
    EXPECT_EQ((*kept)->records, 2u);
    EXPECT_EQ(file_text((*kept)->file), early + undecodable);
    EXPECT_EQ((*kept)->file, dir_ / unreplayable_records_aside_name(kLog, sha256_hex(early + undecodable)));
    EXPECT_EQ(log_files_kept_aside(run(), kLog), std::vector<std::filesystem::path>{(*kept)->file});
    EXPECT_EQ(file_text(wal), log);

    // Kept again (a sync that died before it emptied the log): the same
    // file, not a second copy of the same bytes.
    auto again = keep_unreplayable_records_aside(run(), kLog, "r1");
    ASSERT_TRUE(again && *again);
    EXPECT_EQ((*again)->file, (*kept)->file);
    EXPECT_EQ(file_text((*kept)->file), early + undecodable);
    EXPECT_EQ(log_files_kept_aside(run(), kLog).size(), 1u);
}

TEST_F(LogAside, ALogWhoseRecordsAllPlaceKeepsNothing) {
    const auto wal = dir_ / kLog;
    write_wal(wal, {init_record({"a"}), m_record(1, 1.0, {1.0}), histogram_record("h", 2, 2.0)});
    auto kept = keep_unreplayable_records_aside(run(), kLog, "r1");
    ASSERT_TRUE(kept) << kept.error().display();
    EXPECT_FALSE(*kept);
    EXPECT_TRUE(log_files_kept_aside(run(), kLog).empty());
}

// What stands at a kept file's name already is never replaced nor written
// through, and counts as kept only when it can be a keep of ours: the
// records go to the next free number, and the same records kept again find
// that file rather than make another copy.
TEST_F(LogAside, RecordsKeptAsideNeverReplaceWhatStandsAtTheirName) {
    const auto wal = dir_ / kLog;
    const std::string early = frame(pack(m_record(1, 1.0, {1.0})));
    write_text(wal, early + frame(pack(init_record({"a"}))));
    const auto name = dir_ / unreplayable_records_aside_name(kLog, sha256_hex(early));
    const auto victim = dir_ / "victim";
    const std::filesystem::path numbered = name.string() + ".1";
    struct Case {
        const char* what;
        std::function<void()> plant;
        bool counted;  // what stands at the name is a keep of ours
    };
    const Case cases[] = {
        {"a link", [&] { std::filesystem::create_symlink(victim, name); }, false},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(name.c_str(), 0600), 0); }, false},
        {"a file with a second name", [&] {
             write_text(name, early);
             std::filesystem::create_hard_link(name, dir_ / "elsewhere");
         }, false},
        {"a keep of other bytes", [&] { write_text(name, "other"); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& entry : std::filesystem::directory_iterator(dir_))
            if (entry.path() != wal) std::filesystem::remove(entry.path());
        write_text(victim, "untouched");
        c.plant();
        for (int attempt = 0; attempt < 2; ++attempt) {
            auto kept = keep_unreplayable_records_aside(run(), kLog, "r1");
            ASSERT_TRUE(kept && *kept) << (kept ? "" : kept.error().display());
            EXPECT_EQ((*kept)->file, numbered);
        }
        EXPECT_EQ(file_text(numbered), early);
        EXPECT_FALSE(std::filesystem::exists(name.string() + ".2"));
        EXPECT_EQ(file_text(victim), "untouched");
        const std::vector<std::filesystem::path> kept_only{numbered}, both{name, numbered};
        EXPECT_EQ(log_files_kept_aside(run(), kLog), c.counted ? both : kept_only);
    }
}

}  // namespace
}  // namespace velmora
