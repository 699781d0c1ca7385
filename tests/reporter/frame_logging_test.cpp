/*
 * Checks which records reach a run's log when frames are appended through append_frame_to_wal and
 * when rewrite_wal rebuilds it from the run state. The fixture opens one log on a temporary file
 * per test; the tests write through it, then read the file back and compare raw bytes, message
 * types or decoded fields. The order of records is the main point, since value messages depend on
 * the init and the metric names logged before them.
 */
#include "reporter/frame_logging.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "socket/msgpack_builder.hpp"
#include "wal/wal_reader.hpp"
#include "wal/wal_records.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;

// A record that fails to decode fails the test but is skipped, so the result can be shorter than
// the input. Tests compare the list of types before they index into it.
std::vector<SdkMessage> decode_all(const std::vector<std::string>& records) {
    std::vector<SdkMessage> out;
    for (const auto& r : records) {
        auto m = decode_sdk_message(r);
        EXPECT_TRUE(m.ok()) << (m.ok() ? "" : m.error().display());
        if (m.ok()) out.push_back(std::move(*m));
    }
    return out;
}

std::vector<std::string> types(const std::vector<SdkMessage>& messages) {
    std::vector<std::string> out;
    for (const auto& m : messages) out.emplace_back(sdk_message_type(m));
    return out;
}

RunState sample_state() {
    InitMessage init;
    init.project = "proj";
    init.name = "run name";
    init.metric_names = {"loss", "acc"};
    init.tags = Json::array({"a"});
    init.config = Json{{"lr", 0.5}, {"layers", 3}, {"neg", -2}};
    return run_state_from_init(init, 1);
}

// The watermark is one above the step so that a test can tell the two apart after a round trip.
ScalarChunk chunk(std::vector<std::string> names, std::uint64_t step) {
    ScalarChunk c;
    c.names = std::move(names);
    c.values = {1.0, 2.0};
    c.step = step;
    c.time = 10.5;
    c.rows = 2;
    c.step_watermark = step + 1;
    return c;
}

class FrameLoggingTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and test name keep tests that run in parallel off each other's file.
        path_ = fs::temp_directory_path() /
                ("frame_logging_" + std::to_string(::getpid()) + "_" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".velmora");
        fs::remove(path_);
        wal_ = std::make_unique<Wal>(std::move(*Wal::open(folder(), path_.filename())));
    }
    void TearDown() override { fs::remove(path_); }
    HeldFolder folder() const { return *HeldFolder::open(path_.parent_path()); }
    // Flushes first because the reader goes to the file, not through wal_. Each call returns
    // everything the log holds, not just what was added since the last call.
    std::vector<SdkMessage> logged() {
        EXPECT_TRUE(wal_->flush().ok());
        return decode_all(*read_wal_records(folder(), path_.filename()));
    }

    fs::path path_;
    std::unique_ptr<Wal> wal_;
};

TEST_F(FrameLoggingTest, FirstInitIsWrittenAsReceivedAndNothingBeforeIt) {
    std::string m = testing::Pack().map(4).str("type").str("m").str("s").u(1).str("t").u(1).str("v").array(0).bytes();
    // The message object is empty while the bytes are filled in, so the record compared below can
    // only come from the bytes. With no run state and no init logged, the metrics frame is
    // dropped, yet the call still succeeds.
    ASSERT_TRUE(append_frame_to_wal(*wal_, nullptr, SdkMessage(MetricsMessage{}), m).ok());
    std::string init = testing::Pack().map(3).str("type").str("init").str("project").str("p").str("name").str("n").bytes();
    ASSERT_TRUE(append_frame_to_wal(*wal_, nullptr, SdkMessage(InitMessage{}), init).ok());
    ASSERT_TRUE(wal_->flush().ok());
    EXPECT_EQ(*read_wal_records(folder(), path_.filename()), std::vector<std::string>{init});
}

TEST_F(FrameLoggingTest, ValueFrameOnEmptyLogBringsInitAndNames) {
    RunState state = sample_state();
    std::string m = testing::Pack().map(4).str("type").str("m").str("s").u(1).str("t").u(1).str("v").array(0).bytes();
    ASSERT_TRUE(append_frame_to_wal(*wal_, &state, SdkMessage(MetricsMessage{}), m).ok());
    auto got = logged();
    EXPECT_EQ(types(got), (std::vector<std::string>{"init", "metric_names", "m"}));
    const auto& init = std::get<InitMessage>(got[0]);
    EXPECT_EQ(init.version, 1u);
    EXPECT_EQ(init.metric_names, state.metric_names);
    // The exact text also pins the key order: sorted keys would put layers before lr.
    EXPECT_EQ(json_compact(init.config), R"({"lr":0.5,"layers":3,"neg":-2})");
    EXPECT_EQ(init.tags, state.tags);

    // An update on an empty log, or a value frame without names, gets init only.
    ASSERT_TRUE(wal_->reset_wal().ok());
    state.metric_names.clear();
    ASSERT_TRUE(append_frame_to_wal(*wal_, &state, SdkMessage(MetricsMessage{}), m).ok());
    EXPECT_EQ(types(logged()), (std::vector<std::string>{"init", "m"}));
}

TEST_F(FrameLoggingTest, CompactionWritesNamesOnlyWhereTheyChange) {
    RunState state = sample_state();
    state.buffers.push_back(chunk(state.metric_names, 1));
    state.buffers.push_back(chunk(state.metric_names, 2));
    ASSERT_TRUE(rewrite_wal(*wal_, state).ok());
    // The init already carries loss and acc, so chunks under those same names need no names
    // record.
    EXPECT_EQ(types(logged()), (std::vector<std::string>{"init", "m", "m"}));

    // The second message now under other names.
    state.buffers.trim_front(2, 0);
    state.buffers.push_back(chunk(state.metric_names, 1));
    state.buffers.push_back(chunk({"x", "y"}, 2));
    HistogramRecord h;
    h.name = "h";
    h.bin_edges = {0.0, 1.0};
    h.counts = {3};
    h.step = 4;
    h.time = 2.0;
    h.step_watermark = 4;
    state.buffers.push_back(h);
    state.snapshot.run_fields_dirty = true;
    ASSERT_TRUE(rewrite_wal(*wal_, state).ok());
    auto got = logged();
    // The names change twice: to x and y before the second m, then once more after it, as the
    // state's own names are still loss and acc.
    EXPECT_EQ(types(got), (std::vector<std::string>{"init", "m", "metric_names", "m", "metric_names",
                                                    "histogram", "update"}));
    const auto& m = std::get<MetricsMessage>(got[1]);
    EXPECT_EQ(m.s, 1u);
    // ns carries the chunk's watermark, 1 + 1 = 2.
    EXPECT_EQ(m.ns, 2u);
    EXPECT_EQ(m.v, (std::vector<double>{1.0, 2.0}));
    EXPECT_EQ(std::get<HistogramMessage>(got[5]).counts, (std::vector<std::uint64_t>{3}));
    EXPECT_EQ(json_compact(std::get<UpdateMessage>(got[6]).fields),
              R"({"name":"run name","tags":["a"],"notes":null})");
}

// With nothing buffered not even an init is kept; the next value frame brings its own.
TEST_F(FrameLoggingTest, CompactionOfNothingLeavesAnEmptyLog) {
    RunState state = sample_state();
    ASSERT_TRUE(wal_->append_wal_record("x").ok());
    ASSERT_TRUE(rewrite_wal(*wal_, state).ok());
    EXPECT_EQ(fs::file_size(path_), 0u);
}

TEST(WalRecords, DoublesStayFloat64) {
    ScalarChunk c = chunk({"a"}, 1);
    c.values = {2.0};
    std::string bytes = encode_wal_scalar_record(c);
    // The length 9 is needed because the literal contains zero bytes, where a plain C string would
    // end. A whole number such as 2.0 must not shrink to an integer or a shorter float.
    EXPECT_NE(bytes.find(std::string("\xcb\x40\x00\x00\x00\x00\x00\x00\x00", 9)), std::string::npos);
}

}  // namespace
}  // namespace velmora
