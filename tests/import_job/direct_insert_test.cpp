// One history batch straight into ClickHouse: chunking, the write gate per
// table, the run's max step and the snapshot, and each failure's text.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "import_job/direct_insert.hpp"
#include "import_job/transfer_test_support.hpp"

namespace velmora {
namespace {
using namespace velmora::testing;

// Builds a batch with predictable values: scalar i has step i, value i/2 and a wall time i ms
// after the base, and its metric is "acc" for even i and "loss" for odd. The row counts are set
// next to the vectors and must agree with them. `max_step` is taken as given, not worked out from
// the rows, so a test can pair any step with any number of points.
HistoryPoints make_points(std::size_t scalars, std::size_t histograms, std::int64_t max_step) {
    HistoryPoints p;
    for (std::size_t i = 0; i < scalars; ++i)
        p.scalars.push_back({kExternalId, i % 2 ? "loss" : "acc", i, 0.5 * double(i), 1700000000000 + std::int64_t(i)});
    for (std::size_t i = 0; i < histograms; ++i)
        p.histograms.push_back({kExternalId, "weights", i, {0.0, 1.0, 2.0}, {3, std::uint64_t(i)}, 1700000000000});
    p.scalar_rows = scalars;
    p.histogram_rows = histograms;
    p.max_step = max_step;
    return p;
}

class DirectInsertTest : public TransferTest {
protected:
    // The targets are built anew on each call, so a change to `ctx_`, such as a new attempt, takes
    // effect at the next insert. `max_step_` is updated by the insert and lives on between the
    // calls of one test.
    Status insert(HistoryPoints points) {
        DirectInsertTargets targets = ctx_.insert_targets();
        return run_in_job(insert_history_direct_clickhouse(std::move(points), max_step_, kExternalId, targets));
    }
    std::size_t gate_checks() {
        std::size_t n = 0;
        for (auto& r : fake_ingest().requests())
            if (r["path"] == "/ingest/write-status") ++n;
        return n;
    }
    // Counts INSERT statements, not rows, so a batch split into chunks shows up as more than one.
    std::size_t insert_count(const std::string& table) {
        std::size_t n = 0;
        for (auto& r : fake_clickhouse().requests()) {
            std::string q = r["query"].value("query", "");
            if (q.find("INSERT INTO `db`.`" + table + "`") != std::string::npos) ++n;
        }
        return n;
    }
    std::vector<Json> snapshots() { return control_plane().state()["snapshots"].get<std::vector<Json>>(); }

    std::int64_t max_step_ = 0;
};

TEST_F(DirectInsertTest, ChunksHoldAtMost25000ScalarsAnd2000Histograms) {
    struct Case {
        std::size_t scalars, histograms, scalar_inserts, histogram_inserts, gates;
    };
    // 25001 scalars go out as 25000 plus 1, two inserts, but with a single gate check: the gate is
    // asked once per table, not per chunk. The last case touches both tables and so asks twice.
    for (Case c : {Case{25000, 0, 1, 0, 1}, Case{25001, 0, 2, 0, 1}, Case{0, 2001, 0, 2, 1}, Case{3, 2, 1, 1, 2}}) {
        fake_clickhouse().control("POST", "/_fake/reset", "{}");
        fake_ingest().reset();
        ASSERT_TRUE(insert(make_points(c.scalars, c.histograms, 7)).ok());
        EXPECT_EQ(insert_count("datapoints_raw"), c.scalar_inserts) << c.scalars;
        EXPECT_EQ(insert_count("histograms_raw"), c.histogram_inserts) << c.histograms;
        EXPECT_EQ(gate_checks(), c.gates);
        EXPECT_EQ(clickhouse_rows("datapoints_raw").size(), c.scalars);
        EXPECT_EQ(clickhouse_rows("histograms_raw").size(), c.histograms);
    }
}

TEST_F(DirectInsertTest, RowsCarryTheirValuesTheOrganisationAndTheBodysBatchId) {
    ASSERT_TRUE(insert(make_points(2, 1, 1)).ok());
    Json rows = clickhouse_rows("datapoints_raw");
    ASSERT_EQ(rows.size(), 2u);
    // Row 1 comes from i = 1: "loss", step 1, value 0.5 * 1 and the base time plus 1 ms.
    EXPECT_EQ(rows[1]["run_id"], kExternalId);
    EXPECT_EQ(rows[1]["metric"], "loss");
    EXPECT_EQ(rows[1]["step"], 1);
    EXPECT_EQ(rows[1]["value"], 0.5);
    EXPECT_EQ(rows[1]["wall_time_ms"], 1700000000001);
    EXPECT_EQ(rows[1]["org_id"], kOrgId);
    // The fake refuses a batch id that is not the digest of its body.
    EXPECT_EQ(rows[0]["batch_id"].get<std::string>().rfind("direct-rowbinary:datapoints_raw:", 0), 0u);
    Json h = clickhouse_rows("histograms_raw");
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h[0]["bin_edges"], Json::parse("[0.0,1.0,2.0]"));
    EXPECT_EQ(h[0]["counts"], Json::parse("[3,0]"));

    // The same batch again in the same attempt (a retried page) carries the
    // same ids and deduplication tokens: the server keeps its rows once.
    ASSERT_TRUE(insert(make_points(2, 1, 1)).ok());
    EXPECT_EQ(clickhouse_rows("datapoints_raw").size(), 2u);
    // Another attempt at the run (after a cleanup) writes it again.
    ctx_.attempt = "another attempt";
    ASSERT_TRUE(insert(make_points(2, 1, 1)).ok());
    Json again = clickhouse_rows("datapoints_raw");
    // The two rows kept so far plus two from the new attempt. The batch id is the same as before,
    // since it follows from the body alone; the attempt has to make the difference elsewhere.
    ASSERT_EQ(again.size(), 4u);
    EXPECT_EQ(again[2]["batch_id"], rows[0]["batch_id"]);
}

TEST_F(DirectInsertTest, MaxStepOnlyRisesAndTheSnapshotCarriesIt) {
    ASSERT_TRUE(insert(make_points(1, 0, 40)).ok());
    // Step 12 comes after 40 and must not pull the maximum back.
    ASSERT_TRUE(insert(make_points(1, 0, 12)).ok());
    EXPECT_EQ(max_step_, 40);
    // A batch without points still sends the snapshot, and asks no gate.
    fake_ingest().reset();
    // With no rows there is no table to ask the gate for, yet the step of 41 still has to reach
    // the snapshot.
    ASSERT_TRUE(insert(make_points(0, 0, 41)).ok());
    EXPECT_EQ(gate_checks(), 0u);
    auto snaps = snapshots();
    ASSERT_EQ(snaps.size(), 3u);
    // The second snapshot repeats 40, not the 12 of its own batch, and the next implicit step is
    // one more than that.
    EXPECT_EQ(snaps[1], Json::parse(R"({"run_id":"imp-run-1","current_step":40,"next_implicit_step":41})"));
    EXPECT_EQ(snaps[2]["current_step"], 41);
}

TEST_F(DirectInsertTest, AClosedGateIsWaitedOutAndACancelledOneFailsBeforeAnyInsert) {
    fake_ingest().script("/ingest/write-status", R"([{"status":503,"retry_after":"5"}])");
    ASSERT_TRUE(insert(make_points(1, 0, 3)).ok());
    // One check meets the scripted 503 and a second one, after the wait, finds the gate open.
    EXPECT_EQ(gate_checks(), 2u);
    EXPECT_EQ(clickhouse_rows("datapoints_raw").size(), 1u);

    fake_clickhouse().control("POST", "/_fake/reset", "{}");
    cancel_job();
    // The batch has both kinds of points, and the error names datapoints_raw because the scalars'
    // table comes first.
    Status s = insert(make_points(1, 1, 99));
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().display().rfind("Write-gate check failed before datapoints_raw insert: ", 0), 0u)
        << s.error().display();
    // The maximum has risen to 99 although nothing was written: it is updated before the gate is
    // asked.
    EXPECT_EQ(max_step_, 99);
    EXPECT_TRUE(clickhouse_rows("datapoints_raw").empty());
}

TEST_F(DirectInsertTest, FailuresNameTheirTableOrTheSnapshot) {
    // Scalars are written before histograms, so when the histogram insert fails the two scalar
    // rows are already stored and stay there. The snapshot comes last and is not sent.
    fake_clickhouse().script("insert:histograms_raw", R"([{"status":400,"exception":"SYNTAX_ERROR"}])");
    Status s = insert(make_points(2, 2, 5));
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().display().rfind("ClickHouse insert failed for histograms_raw: ", 0), 0u) << s.error().display();
    EXPECT_EQ(clickhouse_rows("datapoints_raw").size(), 2u);
    EXPECT_TRUE(snapshots().empty());

    fake_clickhouse().control("POST", "/_fake/reset", "{}");
    // Four failures are needed because the snapshot is retried; a fourth, unscripted request would
    // succeed.
    control_plane().script("snapshot", Json::parse("[500,500,500,500]"));
    s = insert(make_points(2, 0, 5));
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().display().rfind("Snapshot update failed after direct ClickHouse inserts: ", 0), 0u)
        << s.error().display();
    EXPECT_EQ(clickhouse_rows("datapoints_raw").size(), 2u);
}

TEST_F(DirectInsertTest, TheInsertIsLoggedWithItsCounts) {
    ASSERT_TRUE(insert(make_points(3, 0, 5)).ok());
    // The compared prefix ends at "bytes=", so the encoded size may change without breaking the
    // test.
    bool found = false;
    for (auto& l : logs())
        if (l.rfind("INFO direct clickhouse insert complete run_id=imp-run-1 table=datapoints_raw format=rowbinary "
                    "rows=3 bytes=",
                    0) == 0)
            found = true;
    EXPECT_TRUE(found);
}

}  // namespace
}  // namespace velmora
