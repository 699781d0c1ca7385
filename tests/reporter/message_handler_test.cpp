/*
 * Sends SDK messages one at a time through handle_sdk_message, against a real scratch run folder,
 * and checks three results: the run state, the files in the folder and the tasks asked of a
 * recording spawner. State builds up in the order of the calls: it is empty until an init message,
 * and a later init replaces it. Tests begin offline, and those that expect buffered rows or
 * started tasks turn ctx_.offline off before the messages concerned. The last two tests call the
 * warning, snapshot and error log functions directly.
 */
#include "reporter/message_handler.hpp"

#include <unistd.h>

#include <cmath>
#include <fstream>
#include <limits>

#include <gtest/gtest.h>

#include "reporter/error_log.hpp"
#include "reporter/snapshot_payload.hpp"
#include "sync_state/state_files.hpp"
#include "support/test_dir.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;

// Records what handling asked to start, for online runs.
class RecordingSpawner : public TaskSpawner {
public:
    // Only counts the request, so after an online init the run stays unregistered until a test
    // calls registered_as itself.
    void spawn_run_start(RunState&) override { ++run_starts; }
    void spawn_config_upload(RunState&) override { ++config_uploads; }
    // The media message is dropped: the tests look only at whether an upload was started and under
    // which storage key.
    void start_media_upload(MediaMessage, const std::string& key) override { media_keys.push_back(key); }
    int run_starts = 0;
    int config_uploads = 0;
    std::vector<std::string> media_keys;
};

class HandlerTest : public testing::TestDirTest {
protected:
    // Makes logs but not files: one test relies on handling a config to create files, and another
    // puts a link in its place.
    void SetUp() override {
        TestDirTest::SetUp();
        fs::create_directories(dir_ / "logs");
        ctx_.run_id = "abcd1234";
        // A folder that can't be opened ends the set-up here, before the empty result is
        // dereferenced, and the test body is then skipped.
        auto held = HeldFolder::open(dir_);
        ASSERT_TRUE(held);
        ctx_.run_dir = *held;
        ctx_.offline = true;
        ctx_.tasks = &spawner_;
    }
    void handle(SdkMessage m) { handle_sdk_message(std::move(m), ctx_, state_); }
    // Three names by default, so a metrics call can give fewer or more values than there are
    // names. A second call starts a new run state.
    void init(std::vector<std::string> names = {"a", "b", "c"}) {
        InitMessage m;
        m.project = "p";
        m.name = "n";
        m.metric_names = std::move(names);
        handle(m);
    }
    // The fixed time prints as 1700000000.500, which is 14 characters, so the byte counts expected
    // of a row stay the same.
    void metrics(std::uint64_t s, std::vector<double> v, std::optional<std::uint64_t> ns = std::nullopt) {
        handle(MetricsMessage{s, 1700000000.5, std::move(v), ns});
    }
    std::string read(const fs::path& p) { return testing::file_text(p); }

    // Declared before ctx_, which holds a pointer to it, so that it is destroyed after ctx_.
    RecordingSpawner spawner_;
    RunContext ctx_;
    std::optional<RunState> state_;
};

// Offline, the init itself registers the run and writes init.status, since no registration task is
// started that could do so later.
TEST_F(HandlerTest, OfflineInitRegistersAndWritesInitStatus) {
    init();
    ASSERT_TRUE(state_);
    EXPECT_TRUE(state_->registration.registered());
    EXPECT_EQ(read(dir_ / "init.status"), R"({"ok":true})");
    EXPECT_EQ(spawner_.run_starts, 0);

    // The same context goes online. The new init must not inherit the offline registration: the
    // run is unregistered again and one run start is asked for.
    ctx_.offline = false;
    init();
    EXPECT_FALSE(state_->registration.registered());
    EXPECT_EQ(spawner_.run_starts, 1);
}

TEST_F(HandlerTest, AFilesFolderThatIsALinkGetsNoConfigJson) {
    // Another folder, with a config.json of its own, that `files` leads to.
    fs::create_directories(dir_ / "elsewhere");
    std::ofstream(dir_ / "elsewhere" / "config.json") << "theirs";
    fs::create_directory_symlink(dir_ / "elsewhere", dir_ / "files");
    init();
    handle(ConfigMessage{Json{{"lr", 0.1}}});
    EXPECT_EQ(read(dir_ / "elsewhere" / "config.json"), "theirs");
    // The one entry is the config.json put there above, so no temporary file was left behind
    // through the link either.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "elsewhere"), fs::directory_iterator()), 1);
    // The config still reaches the state file beside the log.
    auto persisted = parse_run_config_state(read(dir_ / kRunConfigStateFile));
    ASSERT_TRUE(persisted);
    EXPECT_EQ(json_compact(persisted->config), R"({"lr":0.1})");
}

// Metrics and a stop need a run state and are dropped without one. A config still reaches
// files/config.json, but the run config state file isn't written until there is a run state.
TEST_F(HandlerTest, MessagesBeforeInitChangeNothingButConfigJson) {
    metrics(1, {1.0});
    handle(StopMessage{Json::object()});
    handle(ConfigMessage{Json{{"lr", 0.1}}});
    EXPECT_FALSE(state_);
    EXPECT_EQ(read(dir_ / "files" / "config.json"), "{\n  \"lr\": 0.1\n}");
    EXPECT_FALSE(fs::exists(dir_ / kPendingFinishFile));
    EXPECT_FALSE(fs::exists(dir_ / kRunConfigStateFile));
}

TEST_F(HandlerTest, ValuesMakeRowsChunksAndStatistics) {
    ctx_.offline = false;  // offline runs buffer nothing
    const double inf = std::numeric_limits<double>::infinity();
    init();
    metrics(1, {1.0, 2.0});               // two rows (a, b)
    // A NaN makes no row, and c has no value here, so only b is left.
    metrics(2, {NAN, 1.0});               // one row (b)
    metrics(3, {inf, 5.0, 6.0, 7.0});     // extra value ignored
    ASSERT_EQ(state_->buffers.chunks().size(), 3u);
    EXPECT_EQ(state_->buffers.chunks()[0].rows, 2u);
    // "abcd1234\ta\t1\t1.000000\t1700000000.500\n" is 37 bytes, and b the same
    EXPECT_EQ(state_->buffers.chunks()[0].bytes, 74u);
    EXPECT_EQ(state_->buffers.chunks()[1].rows, 1u);
    // The names a, b and c take infinity, 5.0 and 6.0. Infinity makes a row, unlike NaN, and 7.0
    // has no name to go with.
    EXPECT_EQ(state_->buffers.chunks()[2].rows, 3u);
    // With no implicit step in the message, the watermark is the message's own step. The histogram
    // test below gives step 5 with implicit step 6 and gets 6.
    EXPECT_EQ(state_->buffers.chunks()[2].step_watermark, 3u);
    // The values of a were 1.0, NaN and infinity. NaN is left out of the statistics too, which
    // gives a count of 2, while infinity becomes the maximum.
    EXPECT_EQ(state_->metric_stats.at("a").count, 2u);
    EXPECT_EQ(state_->metric_stats.at("a").max, inf);
    EXPECT_EQ(state_->metric_stats.at("b").min, 1.0);
    // 2.0 + 1.0 + 5.0, one value of b from each message.
    EXPECT_EQ(state_->metric_stats.at("b").sum, 8.0);
    EXPECT_EQ(state_->current_step, 3u);
    EXPECT_TRUE(ctx_.pending_snapshot_due);

    // Cleared so that the check below proves that a message with a lower step still marks the
    // snapshot for sending.
    state_->snapshot.dirty = false;
    metrics(2, {1.0}, 9);  // lower step: only the implicit step moves
    EXPECT_EQ(state_->current_step, 3u);
    EXPECT_EQ(state_->next_implicit_step, 9u);
    EXPECT_TRUE(state_->snapshot.dirty);
}

TEST_F(HandlerTest, OfflineRunsKeepStatisticsButNoBuffers) {
    init();
    metrics(1, {1.0, 2.0}, 4);
    // Has a higher step but no implicit step, so it raises the current step to 5 and leaves the
    // implicit step at the 4 set by the metrics.
    handle(HistogramMessage{5, 2.0, "h", {0.0, 1.0}, {3}, std::nullopt});
    EXPECT_TRUE(state_->buffers.chunks().empty());
    EXPECT_TRUE(state_->buffers.histograms().empty());
    EXPECT_EQ(state_->metric_stats.at("b").last, 2.0);
    EXPECT_EQ(state_->current_step, 5u);
    EXPECT_EQ(state_->next_implicit_step, 4u);
}

// A chunk keeps the names that held when its values arrived. If it looked them up later, the row
// of step 1 would be sent under x instead of a.
TEST_F(HandlerTest, NewNamesPairWithLaterValuesOnly) {
    ctx_.offline = false;  // offline runs buffer nothing
    init({"a"});
    metrics(1, {1.0});
    handle(MetricNamesMessage{{"x", "y"}});
    metrics(2, {1.0, 2.0});
    EXPECT_EQ(state_->buffers.chunks()[0].names, (std::vector<std::string>{"a"}));
    EXPECT_EQ(state_->buffers.chunks()[1].names, (std::vector<std::string>{"x", "y"}));
}

TEST_F(HandlerTest, StatisticsFollowRenamedMetricsOfTheSameCount) {
    init({"a", "b"});
    metrics(1, {1.0, 2.0});
    // The number of names stays at two, so code that noticed a rename only by a changed count
    // would add the new values to a and b.
    handle(MetricNamesMessage{{"c", "d"}});
    metrics(2, {3.0, 4.0});
    // Still the value of step 1: the 3.0 of step 2 went to c, and a's entry stays beside the new
    // ones.
    EXPECT_EQ(state_->metric_stats.at("a").last, 1.0);
    EXPECT_EQ(state_->metric_stats.at("c").last, 3.0);
    EXPECT_EQ(state_->metric_stats.at("d").count, 1u);
    init({"e", "f"});  // a new run state: statistics start afresh
    metrics(3, {5.0, 6.0});
    EXPECT_EQ(state_->metric_stats.size(), 2u);
    EXPECT_EQ(state_->metric_stats.at("e").last, 5.0);
    EXPECT_EQ(state_->metric_stats.at("f").count, 1u);
}

// A row is a line of tab-separated fields that begins with the run id, so a tab inside the id
// would shift each field after it. The rows are given up, but steps and statistics don't depend on
// the line and still move.
TEST_F(HandlerTest, RunIdWithTabMakesNoChunkButStepsMove) {
    ctx_.offline = false;  // offline runs buffer nothing
    ctx_.run_id = "ab\tcd";
    init();
    metrics(4, {1.0});
    EXPECT_TRUE(state_->buffers.chunks().empty());
    EXPECT_EQ(state_->current_step, 4u);
    EXPECT_EQ(state_->metric_stats.at("a").count, 1u);
}

// A second init starts a new run state, but the rows the first one has not
// sent yet are still the run's: they stay buffered, in front.
TEST_F(HandlerTest, SecondInitStartsAfreshButKeepsUnsentRows) {
    ctx_.offline = false;  // offline runs buffer nothing
    init();
    metrics(1, {1.0});
    init();
    ASSERT_EQ(state_->buffers.chunks().size(), 1u);
    EXPECT_EQ(state_->buffers.chunks().front().step, 1u);
    EXPECT_EQ(state_->epoch, 2u);
    // Steps and statistics start again from nothing even though the kept row belongs to step 1, so
    // the buffers can hold steps above the current one.
    EXPECT_EQ(state_->current_step, 0u);
    EXPECT_TRUE(state_->metric_stats.empty());
}

TEST_F(HandlerTest, UpdateFieldsAndDirtyMarks) {
    init();
    handle(UpdateMessage{Json{{"name", "renamed"}, {"notes", "hello"}, {"tags", Json::array({"t"})}}});
    EXPECT_EQ(state_->name, "renamed");
    EXPECT_EQ(state_->notes, "hello");
    // A null clears a field, while a value of the wrong type is ignored: notes is emptied and name
    // keeps its earlier text.
    handle(UpdateMessage{Json{{"name", 5}, {"notes", nullptr}}});
    EXPECT_EQ(state_->name, "renamed");
    EXPECT_FALSE(state_->notes);
    handle(UpdateMessage{Json("not an object")});
    EXPECT_TRUE(state_->snapshot.run_fields_dirty);
    EXPECT_TRUE(state_->snapshot.dirty);
    // The cleared notes field is absent from the payload rather than sent as null, and tags
    // remains because the second update didn't mention it.
    EXPECT_EQ(json_compact(build_snapshot_payload("abcd1234", *state_)),
              R"({"run_id":"abcd1234","current_step":0,"next_implicit_step":0,"name":"renamed","tags":["t"],"warnings":[]})");
}

TEST_F(HandlerTest, DefineMetricConfigAndSummary) {
    ctx_.offline = false;
    init();
    handle(DefineMetricMessage{"loss", Json{{"summary", "min"}}});
    handle(DefineMetricMessage{"acc", Json()});
    // A definition given without step_metric is stored with an explicit null for it.
    EXPECT_EQ(json_compact(state_->metric_definitions.at("loss")), R"({"summary":"min","step_metric":null})");
    // A null definition is stored under its name and doesn't remove the entry, so it still counts
    // among the two persisted below.
    EXPECT_TRUE(state_->metric_definitions.at("acc").is_null());
    // Each definition raises the config version by one and asks for an upload, just as a config
    // message does: two definitions give 2, and the config below makes it 3.
    EXPECT_EQ(state_->config_version, 2u);
    EXPECT_EQ(spawner_.config_uploads, 2);
    handle(ConfigMessage{Json{{"lr", 1}}});
    EXPECT_EQ(state_->config_version, 3u);
    auto persisted = parse_run_config_state(read(dir_ / kRunConfigStateFile));
    ASSERT_TRUE(persisted.ok());
    EXPECT_EQ(json_compact(persisted->config), R"({"lr":1})");
    // A config message rewrites the whole state file, so the definitions must be written along
    // with it or they would be lost from disk.
    EXPECT_EQ(persisted->metric_definitions->size(), 2u);

    // Only numbers are kept: the text value of tag is skipped, and the integer 3 is stored as 3.0.
    handle(SummaryMessage{Json{{"acc", 0.9}, {"tag", "x"}, {"n", 3}}});
    EXPECT_EQ(state_->summary_values.size(), 2u);
    EXPECT_EQ(state_->summary_values.at("n"), 3.0);
}

// The exit code decides the final status: -9 gives failed and 0 gives finished. The later stop
// replaces the first both in the state and in the file, so only one stop is ever pending.
TEST_F(HandlerTest, StopIsPersistedAndReplacedByALaterOne) {
    init();
    handle(StopMessage{Json::parse(R"({"kind":"exit","at":1,"payload":{"code":-9}})")});
    EXPECT_EQ(state_->finish.final_status, "failed");
    handle(StopMessage{Json::parse(R"({"kind":"exit","at":2,"payload":{"code":0}})")});
    EXPECT_EQ(state_->finish.final_status, "finished");
    EXPECT_EQ((*state_->finish.pending_stop)["at"], 2);
    EXPECT_EQ(read(dir_ / kPendingFinishFile), R"({"stop":{"kind":"exit","at":2,"payload":{"code":0}}})");
}

TEST_F(HandlerTest, MediaOfflineMovesStepsOnlineNeedsStorageKey) {
    init();
    handle(MediaMessage{7, {}, std::nullopt});
    EXPECT_EQ(state_->current_step, 7u);
    EXPECT_TRUE(state_->snapshot.dirty);
    EXPECT_TRUE(spawner_.media_keys.empty());

    ctx_.offline = false;
    // The run was registered offline and has no storage key, so no upload can start.
    handle(MediaMessage{8, {}, std::nullopt});
    EXPECT_TRUE(spawner_.media_keys.empty());
    state_->registration.registered_as(0, "sk");
    handle(MediaMessage{9, {}, std::nullopt});
    // Exactly one key: the message of step 8 isn't taken up again once the key is known.
    EXPECT_EQ(spawner_.media_keys, std::vector<std::string>{"sk"});
}

TEST_F(HandlerTest, HistogramsBufferWithTheirLineLength) {
    ctx_.offline = false;  // offline runs buffer nothing
    init();
    handle(HistogramMessage{5, 2.0, "h", {0.0, 0.5, 1.0}, {3, 4}, 6});
    ASSERT_EQ(state_->buffers.histograms().size(), 1u);
    // "abcd1234\th\t5\t[0.0,0.5,1.0]\t[3,4]\t2.000\n"
    EXPECT_EQ(state_->buffers.histograms()[0].bytes, 39u);
    EXPECT_EQ(state_->buffers.histograms()[0].step_watermark, 6u);
    EXPECT_EQ(state_->next_implicit_step, 6u);
}

// A warning is dropped only when it equals the one just before it, so x, x, y, x leaves three.
TEST_F(HandlerTest, WarningsDeduplicateTheLastAndKeepTheNewest100) {
    init();
    record_run_warning(ctx_.run_dir, "abcd1234", *state_, "error", "flush failed: x");
    record_run_warning(ctx_.run_dir, "abcd1234", *state_, "error", "flush failed: x");
    record_run_warning(ctx_.run_dir, "abcd1234", *state_, "error", "snapshot failed: y");
    record_run_warning(ctx_.run_dir, "abcd1234", *state_, "error", "flush failed: x");
    EXPECT_EQ(state_->warnings.size(), 3u);
    for (int i = 0; i < 120; ++i) record_run_warning(ctx_.run_dir, "abcd1234", *state_, "warning", std::to_string(i));
    EXPECT_EQ(state_->warnings.size(), 100u);
    // 3 + 120 warnings are 23 over the limit. The three from above and "0" to "19" are dropped
    // from the front, which leaves "20" as the oldest.
    EXPECT_EQ(state_->warnings.front().message, "20");
    EXPECT_TRUE(fs::exists(dir_ / kPendingSnapshotFile));

    state_->warnings.clear();
    state_->snapshot.dirty = false;
    // With no warnings and nothing dirty there is nothing to keep, so persisting removes the file
    // that the warnings had caused.
    persist_pending_snapshot(ctx_.run_dir, "abcd1234", *state_);
    EXPECT_FALSE(fs::exists(dir_ / kPendingSnapshotFile));
}

TEST_F(HandlerTest, ErrorLogLineLayout) {
    append_error_log(ctx_.run_dir, "parse error: x");
    std::string line = read(dir_ / "logs" / "errors.log");
    auto tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos);
    EXPECT_EQ(line.substr(tab), "\tparse error: x\n");
    // The dot and nine digits fill the ten places before the tab, so no zone mark may stand
    // between the time and the tab.
    EXPECT_EQ(line.find('.'), tab - 10);  // nine digits of nanoseconds
}

}  // namespace
}  // namespace velmora
