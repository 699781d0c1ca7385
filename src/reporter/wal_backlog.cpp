#include "reporter/wal_backlog.hpp"

#include <algorithm>

#include "cloud/point_lines.hpp"
#include "cloud/stop_event.hpp"
#include "common/log.hpp"
#include "sync_state/inflight_batch.hpp"
#include "sync_state/recovery.hpp"
#include "wal/wal_reader.hpp"

namespace velmora {

namespace {

constexpr const char* kTarget = "velmora::reporter";

// Where the records a batch carried sit in the backlog, per table, looking
// from the given positions on; none for a table whose rows it does not hold.
struct Covered {
    std::optional<BatchRecordSpan> chunks;
    std::optional<BatchRecordSpan> histograms;
};

Covered covered_by(const InflightBatch& batch, const ScalarChunks& chunks,
                   const HistogramRecords& histograms, std::size_t chunks_from, std::size_t histograms_from) {
    const std::string& key = batch.storage_key;
    Covered c;
    c.chunks = find_batch_records(batch, BatchTable::Datapoints, chunks_from, chunks.size(),
                                  [&](std::size_t i, std::string& out) {
                                      const auto& r = chunks[i];
                                      append_scalar_rows(out, key, r.names, r.values, r.step, r.time);
                                  });
    c.histograms = find_batch_records(batch, BatchTable::Histograms, histograms_from, histograms.size(),
                                      [&](std::size_t i, std::string& out) {
                                          const auto& r = histograms[i];
                                          append_histogram_row(out, key, r.name, r.step, r.bin_edges,
                                                               r.counts, r.time);
                                      });
    return c;
}

template <class Deque>
void erase_span(Deque& d, const std::optional<BatchRecordSpan>& span) {
    if (!span) return;
    auto first = d.begin() + static_cast<std::ptrdiff_t>(span->start);
    d.erase(first, first + static_cast<std::ptrdiff_t>(span->count));
}

// Moves a span to the front, where a batch's records must be for the flush
// bookkeeping, which trims a confirmed batch from the front.
template <class Deque>
void move_span_to_front(Deque& d, const std::optional<BatchRecordSpan>& span) {
    if (!span || span->start == 0) return;
    auto first = d.begin() + static_cast<std::ptrdiff_t>(span->start);
    std::rotate(d.begin(), first, first + static_cast<std::ptrdiff_t>(span->count));
}

}  // namespace

Result<WalBacklog> load_wal_backlog(const std::filesystem::path& wal_path,
                                    const std::filesystem::path& run_dir, const std::string& run_id) {
    WalBacklog backlog;
    std::error_code ec;
    if (!std::filesystem::exists(wal_path, ec)) return backlog;
    auto payloads = read_wal_records(wal_path, wal_record_decodes);
    if (!payloads.ok()) return std::move(payloads).take_error();
    if (payloads->empty()) return backlog;

    const auto inflight_path = inflight_batches_path(run_dir);
    auto inflight = read_inflight_batches(inflight_path);
    if (!inflight.ok()) {
        // Its rows must not be compacted away unseen: the file goes aside for
        // a person to look at, and the log's rows are all taken as unsent
        // (they stay in the log until the service confirms them).
        auto aside = inflight_path;
        aside += fmt::format(".unreadable-{}", unix_now_ms());
        std::error_code ec;
        std::filesystem::rename(inflight_path, aside, ec);
        log::warn(kTarget,
                  "Could not read the in-flight batches an earlier reporter left: {}; {}; their rows stay "
                  "in the log until the service confirms them",
                  inflight.error().display(),
                  ec ? fmt::format("failed to move the file aside: {}", ec.message())
                     : fmt::format("the file is kept as {}", aside.string()));
        inflight = std::optional<InflightBatches>{};
    }

    auto recovered = replay_wal_payloads(*payloads, run_id);
    auto* replayed = std::get_if<WalReplayed>(&recovered);
    if (replayed == nullptr) return backlog;

    // Rows are counted with the key their batch was (or will be) cut with.
    std::string key = run_id;
    if (inflight->has_value() && !(*inflight)->batches.empty())
        key = (*inflight)->batches.back().storage_key;
    // Buffered exactly as sync would send them: same rows, same counts.
    backlog.chunks = replay_scalar_chunks(key, replayed->scalar_records);
    backlog.histograms = replay_histogram_records(key, replayed->histogram_records);

    if (inflight->has_value()) {
        // Batches are listed in the order they were cut, so each is looked
        // for behind the previous one; rows in front of them that no batch
        // carried (an earlier run state's) are simply sent as new.
        std::size_t chunks_from = 0;
        std::size_t histograms_from = 0;
        for (auto& batch : (*inflight)->batches) {
            Covered c = covered_by(batch, backlog.chunks, backlog.histograms, chunks_from, histograms_from);
            if (batch.confirmed) {
                if (!c.chunks && !c.histograms) continue;  // compacted away already
                // Applied by the service: drop its rows, but remember the
                // batch until the log no longer holds them.
                erase_span(backlog.chunks, c.chunks);
                erase_span(backlog.histograms, c.histograms);
                if (c.chunks) {
                    backlog.skipped_chunks += c.chunks->count;
                    chunks_from = c.chunks->start;
                }
                if (c.histograms) {
                    backlog.skipped_histograms += c.histograms->count;
                    histograms_from = c.histograms->start;
                }
                backlog.ledger.uncompacted.push_back(std::move(batch));
            } else if (!backlog.ledger.unconfirmed) {
                // Posted without an answer: it goes again, unchanged, before
                // anything else, and carries exactly the rows of it the log
                // still holds (none of a table the log lost).
                move_span_to_front(backlog.chunks, c.chunks);
                move_span_to_front(backlog.histograms, c.histograms);
                batch.scalar_chunks = c.chunks ? c.chunks->count : 0;
                batch.histogram_records = c.histograms ? c.histograms->count : 0;
                backlog.ledger.unconfirmed = std::move(batch);
                break;
            }
        }
    }
    if (!backlog.empty())
        log::info(kTarget,
                  "Loaded {} scalar and {} histogram messages an earlier reporter left unconfirmed for run {} "
                  "({} and {} already confirmed)",
                  backlog.chunks.size(), backlog.histograms.size(), run_id, backlog.skipped_chunks,
                  backlog.skipped_histograms);
    return backlog;
}

void attach_wal_backlog(RunState& state, WalBacklog backlog) {
    for (auto it = backlog.chunks.rbegin(); it != backlog.chunks.rend(); ++it) {
        state.buffered_bytes += it->bytes;
        state.scalar_chunks.push_front(std::move(*it));
    }
    for (auto it = backlog.histograms.rbegin(); it != backlog.histograms.rend(); ++it) {
        state.buffered_bytes += it->bytes;
        state.histograms.push_front(std::move(*it));
    }
    if (backlog.ledger.unconfirmed) state.flush_ledger.unconfirmed = std::move(backlog.ledger.unconfirmed);
    for (auto& b : backlog.ledger.uncompacted) state.flush_ledger.uncompacted.push_back(std::move(b));
}

}  // namespace velmora
