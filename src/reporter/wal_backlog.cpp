#include "reporter/wal_backlog.hpp"

#include "cloud/stop_event.hpp"
#include "logging/log.hpp"
#include "reporter/log_target.hpp"
#include "sync_state/aside_file_names.hpp"
#include "sync_state/inflight_batch.hpp"
#include "sync_state/log_record_window.hpp"
#include "sync_state/recovery.hpp"
#include "sync_state/replay_handover.hpp"
#include "sync_state/state_files.hpp"
#include "files/held_folder.hpp"
#include "wal/aside_file_write.hpp"
#include "wal/wal_reader.hpp"

namespace velmora {

namespace {

// Reading one kind of value record in log order.
struct KindReading {
    ClaimedRecords claims;
    std::size_t next_index = 0;                // of the next record of the kind
    std::optional<std::size_t> last_skipped;  // index of the last one the spill skips
};

// Notes a skipped record at `offset` for the spill: it extends the last run
// when the record before it of its kind was skipped too.
void note_skipped(std::vector<WalSpill::SkippedRun>& runs, std::optional<std::size_t>& last_index,
                  std::size_t index, std::uint64_t offset) {
    if (last_index && *last_index + 1 == index && !runs.empty())
        runs.back().last = offset;
    else
        runs.push_back({offset, offset});
    last_index = index;
}

}  // namespace

Result<WalBacklog> load_wal_backlog(const HeldFolder& run_dir, const std::filesystem::path& wal_name,
                                    const std::string& run_id, std::uint64_t cap, std::size_t window) {
    WalBacklog backlog;
    if (!run_dir.stat(wal_name, Open::LastLinkFollowed)) return backlog;

    // One that cannot be read goes aside, and the log's rows are all taken
    // as unsent: they stay in the log until the service confirms them.
    auto inflight = read_inflight_batches_or_set_aside(run_dir, "an earlier reporter", run_id, kReporterLog);
    if (!inflight) return inflight.error();
    std::vector<InflightBatch> batches;
    if (inflight->has_value()) batches = std::move((*inflight)->batches);

    // Rows are counted with the key their batch was (or will be) cut with.
    const std::string key = batches.empty() ? run_id : batches.back().storage_key;
    KindReading scalars, histograms;
    if (!batches.empty()) {
        auto found = find_ledger_records(run_dir, wal_name, run_id, std::move(batches), window);
        if (!found) return found.error();
        backlog.ledger.uncompacted = std::move(found->uncompacted);
        backlog.ledger.unconfirmed = std::move(found->unconfirmed);
        scalars.claims = std::move(found->scalars);
        histograms.claims = std::move(found->histograms);
    }

    // One pass in log order: the rows of the batch sent again go to the
    // front, confirmed rows are dropped, the others are loaded up to the
    // cap; past it they wait in the log, where the records of the batches
    // are marked to be passed over. Reading stops once the spill has
    // started and every batch's records are behind.
    auto reader = WalRecordReader::open(run_dir, wal_name, wal_record_decodes, false);
    if (!reader) return reader.error();
    WalReplayFold fold(run_id, true);
    // The rows of the batch sent again.
    MetricBuffers front;
    WalSpill& spill = backlog.spill;
    // One record of a kind: `entry` is its buffer entry, none when it makes
    // no row.
    auto place = [&](KindReading& kind, std::vector<WalSpill::SkippedRun>& skipped_runs, std::uint64_t offset,
                     auto entry, std::size_t& skipped) {
        const std::size_t index = kind.next_index++;
        const auto* claimed = kind.claims.at(index);
        if (claimed == nullptr && !spill.active() && front.bytes() + backlog.buffers.bytes() >= cap) {
            spill.from = offset;
            spill.names = fold.names();
        }
        if (claimed != nullptr && spill.active()) note_skipped(skipped_runs, kind.last_skipped, index, offset);
        if (!entry || (claimed == nullptr && spill.active())) return;
        if (claimed != nullptr && !claimed->front) {
            ++skipped;
            return;
        }
        (claimed != nullptr ? front : backlog.buffers).push_back(std::move(*entry));
    };
    while (!spill.active() || scalars.next_index < scalars.claims.end() ||
           histograms.next_index < histograms.claims.end()) {
        const std::uint64_t offset = reader->offset();
        auto record = reader->next();
        if (!record) return record.error();
        if (!*record) break;
        auto made = fold.add(**record);
        if (auto* r = std::get_if<RecoveredScalarRecord>(&made))
            place(scalars, spill.skipped_scalars, offset, buffered_chunk(key, std::move(*r)), backlog.skipped_chunks);
        else if (auto* h = std::get_if<RecoveredHistogramRecord>(&made))
            place(histograms, spill.skipped_histograms, offset, buffered_histogram(key, std::move(*h)),
                  backlog.skipped_histograms);
    }

    // The batch sent again carries its rows from the front of the buffers,
    // where the flush bookkeeping trims a confirmed batch from.
    if (backlog.ledger.unconfirmed) {
        backlog.ledger.unconfirmed->scalar_chunks = front.chunks().size();
        backlog.ledger.unconfirmed->histogram_records = front.histograms().size();
    }
    backlog.buffers.prepend(std::move(front));
    if (!backlog.empty())
        log::info(kReporterLog,
                  "Loaded {} scalar and {} histogram messages an earlier reporter left unconfirmed for run {} "
                  "({} and {} already confirmed)",
                  backlog.buffers.chunks().size(), backlog.buffers.histograms().size(), run_id,
                  backlog.skipped_chunks, backlog.skipped_histograms);
    if (spill.active())
        log::info(kReporterLog,
                  "The earlier reporter's log holds more than {} bytes of rows; the rest waits in the "
                  "write-ahead log from offset {} and is read back as the service catches up",
                  cap, *spill.from);
    return backlog;
}

void attach_wal_backlog(RunState& state, WalBacklog backlog) {
    state.buffers.prepend(std::move(backlog.buffers));
    if (backlog.ledger.unconfirmed) state.flush.ledger.unconfirmed = std::move(backlog.ledger.unconfirmed);
    for (auto& b : backlog.ledger.uncompacted) state.flush.ledger.uncompacted.push_back(std::move(b));
    // Taken at the run's first init, before any value of its own: values
    // from now on wait behind the earlier ones.
    if (backlog.spill.active()) state.spill = std::move(backlog.spill);
}

}  // namespace velmora
