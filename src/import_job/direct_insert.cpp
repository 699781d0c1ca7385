// One history batch straight into ClickHouse, behind the write gate.

#include "import_job/direct_insert.hpp"

#include <chrono>

#include <fmt/format.h>

#include "cloud/write_gate.hpp"
#include "logging/log.hpp"
#include "import_wandb/metadata.hpp"

namespace velmora {

namespace {

// Writes one table's points, chunk by chunk and in order, stopping at the first failure. Chunks
// inserted before a failure stay in the table; nothing here takes them back. `rows` is the
// caller's count and is used only in the log line, and `chunk_size` must be above zero or the loop
// would not advance.
template <class Point>
boost::asio::awaitable<Status> insert_table(std::vector<Point> points, std::uint64_t rows, std::string_view table,
                                            std::size_t chunk_size,
                                            std::string (*encode)(std::span<const Point>),
                                            const std::string& external_id, const DirectInsertTargets& targets) {
    // Returns before the gate, so a batch without histograms, for example, costs no gate check for
    // that table.
    if (points.empty()) co_return ok_status();
    Status gate = co_await check_write_gate(targets.ingest, &targets.cancel);
    if (!gate.ok())
        co_return Error::msg(fmt::format("Write-gate check failed before {} insert: {}", table, gate.error().display()));
    // Started after the gate has answered, so time spent waiting there is not part of duration_ms.
    const auto start = std::chrono::steady_clock::now();
    std::uint64_t bytes = 0;
    const std::span<const Point> all(points);
    // The last chunk takes what is left: 60000 scalars at 25000 a chunk go in as 25000, 25000 and
    // 10000.
    for (std::size_t at = 0; at < all.size(); at += chunk_size) {
        std::string body = encode(all.subspan(at, std::min(chunk_size, all.size() - at)));
        bytes += body.size();
        // Must be computed before the body is moved into the insert below, since the id is a
        // digest of those bytes.
        std::string batch_id = clickhouse_batch_id(kDirectRowBinaryTag, table, body);
        // fetch_add returns the value before the increment, so a new counter names its first
        // insert 0. The counter is shared through the targets, so numbering runs on across tables
        // and batches instead of restarting here.
        const std::uint64_t part = targets.inserts ? targets.inserts->fetch_add(1) : 0;
        ClickHouseInsertName name{clickhouse_attempt_prefix(external_id, targets.attempt), std::to_string(part)};
        Status inserted =
            co_await insert_clickhouse_rowbinary(targets.clickhouse, table, std::move(body), std::move(batch_id),
                                                 targets.attempt, name);
        if (!inserted.ok())
            co_return Error::msg(fmt::format("ClickHouse insert failed for {}: {}", table, inserted.error().display()));
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    log::write(log::Level::Info, kImportJobLog, "direct clickhouse insert complete",
               {log::field("run_id", external_id), log::field("table", table), log::field("format", "rowbinary"),
                log::field("rows", rows), log::field("bytes", bytes),
                log::field("duration_ms", static_cast<std::uint64_t>(ms.count() < 0 ? 0 : ms.count()))});
    co_return ok_status();
}

}  // namespace

// Rows are appended to one string with nothing added between them, so the order of the points is
// the order of the rows.
std::string encode_scalar_rowbinary(std::span<const ScalarPoint> points) {
    std::string out;
    for (const ScalarPoint& p : points)
        append_scalar_rowbinary(out, ClickHouseScalarRow{p.run_id, p.metric, p.step, p.value, p.wall_time_ms});
    return out;
}

// The row holds pointers to the point's own edge and count vectors, which avoids copying them; the
// points must stay alive until the append returns.
std::string encode_histogram_rowbinary(std::span<const HistogramPoint> points) {
    std::string out;
    for (const HistogramPoint& p : points)
        append_histogram_rowbinary(
            out, ClickHouseHistogramRow{p.run_id, p.metric, p.step, &p.bin_edges, &p.counts, p.wall_time_ms});
    return out;
}

// The steps run strictly in sequence, scalars, histograms, snapshot, and a failure ends the call
// before the next one begins.
boost::asio::awaitable<Status> insert_history_direct_clickhouse(HistoryPoints points, std::int64_t& run_max_step,
                                                                std::string external_id,
                                                                const DirectInsertTargets& targets) {
    // Raised first: the step holds even when an insert below fails.
    if (points.max_step > run_max_step) run_max_step = points.max_step;

    // Only the vector is moved out of `points`; scalar_rows is a separate member and is still
    // valid to read.
    Status scalars = co_await insert_table<ScalarPoint>(std::move(points.scalars), points.scalar_rows, kDatapointsTable,
                                                        kDirectScalarChunk, &encode_scalar_rowbinary, external_id,
                                                        targets);
    if (!scalars.ok()) co_return scalars;
    Status histograms = co_await insert_table<HistogramPoint>(std::move(points.histograms), points.histogram_rows,
                                                              kHistogramsTable, kDirectHistogramChunk,
                                                              &encode_histogram_rowbinary, external_id, targets);
    if (!histograms.ok()) co_return histograms;

    // Uses the run's maximum, not the batch's: a batch ending at step 40 in a run that already
    // reached 100 posts 100, so the step does not go back.
    Json snapshot = build_imported_run_snapshot(external_id, run_max_step);
    // Comes last so that the run's step is not moved forward before the rows behind it are in. It
    // is also sent for a batch with no points.
    Status posted = co_await post_control_plane_path(targets.control_plane, "/api/snapshot", std::move(snapshot));
    if (!posted.ok())
        co_return Error::msg(
            fmt::format("Snapshot update failed after direct ClickHouse inserts: {}", posted.error().display()));
    co_return ok_status();
}

}  // namespace velmora
