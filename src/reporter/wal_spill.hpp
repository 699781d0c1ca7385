#pragma once
// A bounded amount of rows in memory while the service falls behind.
//
// Every value the SDK logs is in the write-ahead log before it is buffered,
// so the buffers need not hold a backlog the service cannot take yet. Once
// they hold `kBufferedBytesCap` bytes of point lines, further values are only
// logged: the run state remembers where in the log the values it does not
// hold start, and the names in effect there. As batches are confirmed and
// the buffers drain to half the cap, values are read back from that point,
// in log order and paired with names as they were when logged, up to the cap
// again; once reading reaches the end of the log, new values are buffered
// as they come. A compaction keeps those log bytes after what it rewrites.
// A spill can also start with the reporter, on a log an earlier reporter
// left (reporter/wal_backlog.hpp); records of that log's batches in flight
// are then skipped as they are read back.

#include <cstdint>
#include <string>

#include "basics/result.hpp"
#include "reporter/run_state.hpp"
#include "wal/wal.hpp"

namespace velmora {

inline constexpr std::uint64_t kBufferedBytesCap = std::uint64_t{32} << 20;

// Whether a value handled now stays in the log only: values already wait
// there, or the buffers reached `cap`. The first such value starts the
// spill at `log_offset` (where its record, or the records the log put in
// front of it, start) with the names in effect now.
bool spill_value(RunState& state, std::uint64_t log_offset, std::uint64_t cap);

// Removes the entries a confirmed batch carried from the front of the
// buffers; then, when values wait in the log and the buffers hold at most
// half of `cap`, reads them back up to `cap` (a failure to read is logged
// and retried at the next trim).
void trim_and_refill(RunState& state, std::uint64_t chunk_count, std::uint64_t histogram_count,
                     Wal* wal, const std::string& run_id, std::uint64_t cap);

// Reads values back from the log as trim_and_refill does.
Status refill_from_wal(RunState& state, const Wal& wal, const std::string& run_id, std::uint64_t cap);

// Log bytes of the values not buffered (0 without a spill).
std::uint64_t spilled_log_bytes(const RunState& state, const Wal* wal);

// Whether a compaction may keep the log from the spill on as it is: not
// while that part still holds records the spill skips (a copy would keep
// rows that are buffered at the front, or confirmed, a second time).
bool spill_compactable(const RunState& state);

}  // namespace velmora
