#pragma once
// One batch of a run's history (a Parquet segment or a live window) written
// straight into ClickHouse: the write gate is asked once per table, the
// points go in as RowBinary chunks whose batch ids are digests of their
// bodies (a retried batch carries the same ids), and the run's snapshot is
// then moved to the new current step through the control plane.

#include <utility>

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "cloud/ingest_client.hpp"
#include "async/cancel.hpp"
#include "basics/result.hpp"
#include "import_job/client.hpp"
#include "import_wandb/clickhouse_client.hpp"
#include "import_wandb/converter.hpp"

namespace velmora {

inline constexpr std::size_t kDirectScalarChunk = 25000;
inline constexpr std::size_t kDirectHistogramChunk = 2000;

// The RowBinary rows of the points, in order.
std::string encode_scalar_rowbinary(std::span<const ScalarPoint> points);
std::string encode_histogram_rowbinary(std::span<const HistogramPoint> points);

// Everything a batch insert talks to; the clients are shared handles.
struct DirectInsertTargets {
    ClickHouseClient clickhouse;
    IngestClient ingest;
    ControlPlaneClient control_plane;
    // The job's cancel token (it follows the job's cancel flag): ends a
    // write-gate wait early.
    CancelToken cancel;
    // This attempt at the run (see RunTransferContext::attempt); it goes
    // into each insert's deduplication token and, under the run's id, its
    // query_id.
    std::string attempt;
    // Counts the attempt's inserts, so that each is named apart.
    std::shared_ptr<std::atomic<std::uint64_t>> inserts;
};

// Raises `run_max_step` to the batch's max step (before anything else, so
// the raise holds when an insert fails), inserts the scalar and histogram
// points behind one write-gate check per non-empty table, then posts the
// snapshot {run_id, current_step, next_implicit_step} to /api/snapshot.
// `run_max_step` must outlive the call.
boost::asio::awaitable<Status> insert_history_direct_clickhouse(HistoryPoints points, std::int64_t& run_max_step,
                                                                std::string external_id,
                                                                const DirectInsertTargets& targets);

}  // namespace velmora
