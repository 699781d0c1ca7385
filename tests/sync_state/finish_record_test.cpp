/*
 * Takes one finish record through its life in a scratch folder: absent, written for this process,
 * written without a pid, then damaged.
 */
#include "sync_state/finish_record.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "sync/wal_fixture.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;

TEST(FinishRecord, RoundTripAndStaleness) {
    // The pid keeps test processes running at once out of each other's folder; remove_all clears
    // what an earlier process with the same pid left.
    auto dir = fs::temp_directory_path() / ("velmora-finish-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const auto path = dir / kFinishRecordFileName;
    const auto run_dir = *HeldFolder::open(dir);

    auto none = read_finish_record(run_dir);
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->has_value());

    Json stop = Json::parse(R"({"kind":"exit","at":5,"payload":{"code":0}})");
    ASSERT_TRUE(record_reporter_finish(run_dir, stop).ok());
    EXPECT_FALSE(fs::exists(path.string() + ".tmp"));
    auto read = read_finish_record(run_dir);
    ASSERT_TRUE(read.ok());
    ASSERT_TRUE(read->has_value());
    EXPECT_EQ((*read)->stop, stop);
    EXPECT_GT((*read)->confirmed_at_ms, 0u);
    // It speaks for this process only: a later reporter has another pid.
    EXPECT_TRUE(finish_record_matches(**read, static_cast<std::int32_t>(::getpid())));
    EXPECT_FALSE(finish_record_matches(**read, static_cast<std::int32_t>(::getpid()) + 1));
    EXPECT_TRUE(finish_record_matches(**read, std::nullopt));

    // A missing pid is not symmetric: above, a record with a pid matched a caller that gave none,
    // but a record without one does not match a caller that asks for 42.
    ASSERT_TRUE(write_finish_record(run_dir, stop, std::nullopt).ok());
    EXPECT_TRUE(finish_record_matches(**read_finish_record(run_dir), std::nullopt));
    EXPECT_FALSE(finish_record_matches(**read_finish_record(run_dir), 42));

    // JSON cut short is an error, while an absent file is a successful read of nothing.
    testing::write_text(path, "{\"stop\":");
    EXPECT_FALSE(read_finish_record(run_dir).ok());
    fs::remove_all(dir);
}

}  // namespace
}  // namespace velmora
