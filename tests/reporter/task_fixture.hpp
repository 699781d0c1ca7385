#pragma once
// Runs the reporter's spawners and result handling the way the loop does, on
// a single-threaded io_context, against a FakeReporterIngest.

#include <utility>  // std::exchange, which Asio's awaitable.hpp uses unincluded

#include <boost/asio/io_context.hpp>

#include "cloud/point_lines.hpp"
#include "reporter/fake_reporter_ingest.hpp"
#include "reporter/run_dir_fixture.hpp"
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "reporter/summary_file.hpp"
#include "reporter/apply_task_results.hpp"
#include "reporter/wal_spill.hpp"
#include "support/buffer_totals.hpp"
#include "wal/wal.hpp"

namespace velmora::testing {

// A metrics message of run "r1" at `step`, buffered as the handler buffers it.
inline void buffer_chunk(RunState& state, std::uint64_t step, std::vector<double> values,
                         std::vector<std::string> names = {"a"}) {
    ScalarChunk c;
    c.names = std::move(names);
    c.values = std::move(values);
    c.step = step;
    c.time = 1700000000.0 + static_cast<double>(step);
    auto n = count_scalar_rows(state.run_key("r1"), c.names, c.values, c.step, c.time);
    c.rows = n.rows;
    c.bytes = n.bytes;
    c.step_watermark = step;
    state.buffers.push_back(std::move(c));
}

class TaskTest : public RunDirTest {
protected:
    void SetUp() override {
        RunDirTest::SetUp();
        auto [tx, rx] = make_channel<ReporterEvent>();
        rx_.emplace(std::move(rx));
        ingest_ = std::make_shared<FakeReporterIngest>();
        env_ = TaskEnv{ioc_.get_executor(), ingest_, TaskResultSender(tx)};
        auto wal = Wal::open(run_dir(), "run-r1.velmora");
        ASSERT_TRUE(wal.ok());
        wal_.emplace(std::move(wal).value());
        ctx_.run_id = "r1";
        ctx_.run_dir = run_dir();
        ctx_.wal = &*wal_;
        ctx_.env = &env_;
        state_.emplace();
        state_->epoch = 1;
        state_->registration.registered_as(2, "sk");
    }

    // Runs the started tasks and applies their results (and the results of
    // the tasks those start) until nothing is left to do.
    int pump() {
        int applied = 0;
        for (;;) {
            ioc_.restart();
            ioc_.run();
            auto ev = rx_->try_receive();
            if (!ev) return applied;
            auto* r = std::get_if<loop_event::TaskResult>(&*ev);
            if (r == nullptr) continue;
            handle_task_result(std::move(r->result), ctx_, state_, r->epoch);
            // Whatever the result trimmed or read back, the buffers' totals
            // still count what they hold.
            if (state_) {
                EXPECT_TRUE(totals_match_entries(state_->buffers));
            }
            ++applied;
        }
    }

    void add_chunk(std::uint64_t step, std::vector<double> values,
                   std::vector<std::string> names = {"a"}) {
        buffer_chunk(*state_, step, std::move(values), std::move(names));
    }

    boost::asio::io_context ioc_;
    std::optional<Receiver<ReporterEvent>> rx_;
    std::shared_ptr<FakeReporterIngest> ingest_;
    TaskEnv env_;
    std::optional<Wal> wal_;
    TaskResultContext ctx_;
    std::optional<RunState> state_;
};

}  // namespace velmora::testing
