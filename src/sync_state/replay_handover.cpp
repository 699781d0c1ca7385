/*
 * Keeps the in-flight file in step with what is posted, so that a replay cut short can be taken up
 * by the next process. resend_inflight_batches comes first: it reads the file, finds which log
 * rows its batches carried, and posts the unconfirmed ones again. The file it gives back starts a
 * ReplayHandover, which then goes through before_post, the post itself and confirmed for each new
 * batch, with settle to write the last confirmation. persist_inflight_batches writes the same file
 * for a caller that keeps its own list of batches.
 */
#include "sync_state/replay_handover.hpp"

#include <utility>

#include <sys/stat.h>

#include "cloud/stop_event.hpp"
#include "logging/log.hpp"
#include "sync_state/aside_file_names.hpp"
#include "sync_state/log_record_window.hpp"
#include "sync_state/state_files.hpp"
#include "wal/aside_file_write.hpp"

namespace velmora {

ReplayHandover::ReplayHandover(HeldFolder run_dir, InflightBatches earlier)
    : run_dir_(std::move(run_dir)), file_(std::move(earlier)) {}

Status ReplayHandover::before_post(const std::string& storage_key, std::string_view body_text) {
    // The batch going out is added to a copy. `file_` holds confirmed entries alone, so a post
    // that fails, or a second before_post, leaves no stale entry behind in memory.
    InflightBatches file = file_;
    InflightBatch out;
    out.storage_key = storage_key;
    // The entry's body stays unset; the text passed to the write below supplies it.
    file.batches.push_back(std::move(out));
    if (auto written = write_inflight_batches(run_dir_, file, body_text); !written)
        return Error::msg(inflight_write_failure(run_dir_, written.error()));
    return ok_status();
}

void ReplayHandover::confirmed(const InflightBatch& batch, InflightBatch::Replayed records) {
    // The first confirmation opens this replay's entry behind the earlier ones, and later ones are
    // merged into it. With two earlier entries, the list stays at three however many batches are
    // confirmed, and before_post writes a fourth for the one going out.
    if (!has_entry_) {
        file_.batches.emplace_back();
        has_entry_ = true;
    }
    file_.batches.back().add_replayed(batch, records);
}

// The last confirmation has no before_post after it to carry it to disk, so this write does that.
Status ReplayHandover::settle() {
    if (auto written = write_inflight_batches(run_dir_, file_); !written)
        return Error::msg(inflight_write_failure(run_dir_, written.error()));
    return ok_status();
}

Status persist_inflight_batches(const HeldFolder& run_dir, const std::string& run_id,
                                const std::vector<InflightBatch>& confirmed, const InflightBatch* unconfirmed,
                                std::string_view unconfirmed_text) {
    InflightBatches file{run_id, confirmed};
    if (unconfirmed != nullptr) {
        if (unconfirmed_text.empty()) {
            file.batches.push_back(*unconfirmed);
        } else {
            // Everything but the body is copied, which spares a second copy of a large JSON value.
            // The values are given by position and must follow the order of the struct's fields.
            const InflightBatch& b = *unconfirmed;
            file.batches.push_back(InflightBatch{Json(), b.storage_key, b.scalar_chunks, b.histogram_records,
                                                 b.confirmed, b.replayed});
        }
    }
    // With no batch out, any text given is dropped, so it cannot be taken for the body of the last
    // confirmed entry.
    return write_inflight_batches(run_dir, file, unconfirmed != nullptr ? unconfirmed_text : std::string_view());
}

std::string inflight_write_failure(const HeldFolder& run_dir, const Error& cause) {
    const auto path = (run_dir / kInflightBatchesFileName).string();
    return fmt::format("Cannot write the in-flight batch file {} ({}): nothing is posted until it can be; remove "
                       "what stands at {} if it is not a file",
                       path, cause.display(), path);
}

Result<std::optional<InflightBatches>> read_inflight_batches_or_set_aside(const HeldFolder& run_dir,
                                                                         std::string_view who,
                                                                         const std::string& run_id,
                                                                         const char* log_target) {
    // A file refused as a run file (another user's, a second name) or that
    // could not be read is no damaged record: the run stops there, the file
    // kept as it stands. Only bytes read that are no batches of this run are
    // kept aside.
    auto bytes = read_state_file_bytes(run_dir, kInflightBatchesFileName);
    // This error goes back to the caller, while content that fails the checks below ends as a
    // warning and no batches.
    if (!bytes) return bytes.error();
    if (!*bytes) return std::optional<InflightBatches>();
    auto read = parse_inflight_batches(run_dir, **bytes);
    // The run check needs a parsed file, so a parse error takes its place here; either way the
    // warning can report `usable.error()`.
    Status usable = read ? check_inflight_batches_of_run(*read, run_id) : Status(read.error());
    if (usable) return std::optional<InflightBatches>(std::move(*read));
    const std::string_view reason = read ? "it is not this run's" : "it could not be read";
    const auto path = (run_dir / kInflightBatchesFileName).string();
    // The time in the name keeps files set aside at different moments apart.
    auto aside = move_aside(run_dir, kInflightBatchesFileName,
                            unreadable_log_aside_name(kInflightBatchesFileName, unix_now_ms()));
    // A failed move does not stop the run: the warning gives its error in place of the new name,
    // and the result is still none.
    log::warn(log_target,
              "Could not read the in-flight batches {} left in {}: {}; {}; its batches may be sent again, and their "
              "rows stay in the log until the service confirms them",
              who, path, usable.error().display(),
              aside ? kept_aside_because(run_dir / *aside, reason)
                    : fmt::format("it could not be moved aside: {}", aside.error().display()));
    return std::optional<InflightBatches>();
}

boost::asio::awaitable<Result<InflightBatches>> resend_inflight_batches(const std::string& run_id,
                                                                        ReplayIngest& ingest,
                                                                        const RecoveredRun& recovered,
                                                                        ReplaySkips& skips, const char* log_target) {
    const HeldFolder& run_dir = recovered.paths.run_dir;
    // Checked before any post, because each confirmation below has to be written under this name.
    // When stat gives nothing, the read that follows decides.
    if (auto st = run_dir.stat(kInflightBatchesFileName); st && !S_ISREG(st->st_mode))
        co_return Error::msg(inflight_write_failure(run_dir, Error::msg("not a file")));
    auto read = read_inflight_batches_or_set_aside(run_dir, "an earlier process", run_id, log_target);
    if (!read) co_return read.error();
    // An empty list that still carries the run id, so the replay can start its hand-over from it.
    if (!*read) co_return InflightBatches{run_id, {}};
    InflightBatches file = std::move(**read);
    auto& batches = file.batches;

    const auto* wal = std::get_if<WalReplayed>(&recovered.wal);
    // Without value records there are no rows to skip, but the unconfirmed batches are still
    // posted below.
    if (wal && wal->has_values()) {
        // Each batch's rows are looked for among the records no earlier
        // batch carried, behind the previous batch's and then from the
        // start: rows of an earlier run state may come first, a batch sent
        // again first was moved in front of rows that later batches carry,
        // and a batch compacted away is simply not found. The log is read
        // through windows, never whole.
        BatchRowsLookup lookup(recovered.paths.run_dir, recovered.paths.wal, run_id, kBatchLookupWindow,
                               wal->scalar_record_count, wal->histogram_record_count);
        // Confirmed and unconfirmed batches are both looked up, in file order. Each claim comes
        // before the next search, so that two batches with equal rows do not settle on the same
        // records.
        for (const auto& batch : batches) {
            auto found = lookup.find(batch);
            if (!found) co_return found.error();
            lookup.claim(*found, false);
        }
        for (const auto& run : lookup.scalars().runs()) skips.scalars.push_back(run.span);
        for (const auto& run : lookup.histograms().runs()) skips.histograms.push_back(run.span);
    }

    std::size_t resent = 0;
    for (auto& batch : batches) {
        // A confirmed batch has done its part by adding its rows to the skips.
        if (batch.confirmed) continue;
        auto sent = co_await ingest.post_batch_body(batch.body);
        if (!sent) {
            log::error(log_target, "Failed to resend in-flight batch for {}: {}", run_id, sent.error().display());
            // Stopping here keeps what was already recorded: if the second of three batches fails,
            // the first stands confirmed on disk and the next process starts with the second.
            co_return Error::msg(
                fmt::format("Failed to resend in-flight batch for {}: {}", run_id, sent.error().display()));
        }
        batch.confirm();
        // Written after every reply, not once at the end, so a process that dies between two posts
        // leaves at most the latest confirmation unrecorded.
        if (auto recorded = write_inflight_batches(run_dir, file); !recorded)
            co_return Error::msg(inflight_write_failure(run_dir, recorded.error()));
        ++resent;
    }
    if (resent) log::info(log_target, "Resent {} in-flight batch(es) for run {}", resent, run_id);
    if (!skips.scalars.empty() || !skips.histograms.empty())
        log::info(log_target, "Skipped {} metric and {} histogram records of run {} already sent in-flight",
                  skips.scalar_count(), skips.histogram_count(), run_id);
    // By now every entry is confirmed, which is the state ReplayHandover expects of the file it is
    // given.
    co_return file;
}

}  // namespace velmora
