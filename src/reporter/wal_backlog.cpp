#include "reporter/wal_backlog.hpp"

#include "cloud/point_lines.hpp"
#include "cloud/stop_event.hpp"
#include "common/log.hpp"
#include "sync_state/inflight_batch.hpp"
#include "sync_state/recovery.hpp"
#include "wal/wal_reader.hpp"

namespace velmora {

namespace {

constexpr const char* kTarget = "velmora::reporter";

// Records of the log covered by a batch, from the front; none when the log
// does not start with the batch's rows.
struct Covered {
    std::optional<std::size_t> chunks;
    std::optional<std::size_t> histograms;
};

Covered covered_by(const InflightBatch& batch, const ScalarChunks& chunks,
                   const HistogramRecords& histograms) {
    const std::string& key = batch.storage_key;
    Covered c;
    c.chunks = batch_records_covered(batch, BatchTable::Datapoints, chunks.size(),
                                     [&](std::size_t i, std::string& out) {
                                         const auto& r = chunks[i];
                                         append_scalar_rows(out, key, r.names, r.values, r.step, r.time);
                                     });
    c.histograms = batch_records_covered(batch, BatchTable::Histograms, histograms.size(),
                                         [&](std::size_t i, std::string& out) {
                                             const auto& r = histograms[i];
                                             append_histogram_row(out, key, r.name, r.step, r.bin_edges,
                                                                  r.counts, r.time);
                                         });
    return c;
}

}  // namespace

Result<WalBacklog> load_wal_backlog(const std::filesystem::path& wal_path,
                                    const std::filesystem::path& run_dir, const std::string& run_id) {
    WalBacklog backlog;
    std::error_code ec;
    if (!std::filesystem::exists(wal_path, ec)) return backlog;
    auto payloads = read_wal_records(wal_path);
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
        for (auto& batch : (*inflight)->batches) {
            Covered c = covered_by(batch, backlog.chunks, backlog.histograms);
            const bool in_log = c.chunks && c.histograms;
            if (batch.confirmed) {
                if (!in_log) continue;  // compacted away already
                // Applied by the service: drop its rows, but remember the
                // batch until the log no longer holds them.
                backlog.chunks.erase(backlog.chunks.begin(),
                                     backlog.chunks.begin() + static_cast<std::ptrdiff_t>(*c.chunks));
                backlog.histograms.erase(backlog.histograms.begin(),
                                         backlog.histograms.begin() + static_cast<std::ptrdiff_t>(*c.histograms));
                backlog.skipped_chunks += *c.chunks;
                backlog.skipped_histograms += *c.histograms;
                backlog.ledger.uncompacted.push_back(std::move(batch));
            } else if (!backlog.ledger.unconfirmed) {
                // Posted without an answer: it goes again, unchanged, before
                // anything else, and carries exactly the rows it covers.
                batch.scalar_chunks = in_log ? *c.chunks : 0;
                batch.histogram_records = in_log ? *c.histograms : 0;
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
    for (auto it = backlog.chunks.rbegin(); it != backlog.chunks.rend(); ++it)
        state.scalar_chunks.push_front(std::move(*it));
    for (auto it = backlog.histograms.rbegin(); it != backlog.histograms.rend(); ++it)
        state.histograms.push_front(std::move(*it));
    if (backlog.ledger.unconfirmed) state.flush_ledger.unconfirmed = std::move(backlog.ledger.unconfirmed);
    for (auto& b : backlog.ledger.uncompacted) state.flush_ledger.uncompacted.push_back(std::move(b));
}

}  // namespace velmora
