#pragma once
// Batches the reporter cut and posted (or is about to post) whose rows may
// still be in the write-ahead log, kept in `.velmora-inflight-batches.json`.
//
// Why: a batch that the service applied just before the reporter was killed
// is still in the log, because the log is compacted only after the reply.
// Replaying the log would send those rows again inside a differently cut
// batch, under a new batch id, and the service could not drop them. So each
// batch's exact request body is written here before it is posted, and the
// file shrinks again once the batch is confirmed and the log compacted.
// Whoever picks the run up next (the next reporter of the run directory, or
// `sync`) first posts these bodies unchanged, in order - the service drops
// the ones it already applied by their batch ids - and then skips their rows
// in the log (`records_covered_by`).
//
// The file: {"run_id":..., "batches":[{"storage_key":..., "scalar_chunks":N,
// "histogram_records":M, "confirmed":bool, "body":{...}}, ...]}, compact,
// written whole by the atomic-file rule (a fresh file renamed over the
// target). A confirmed
// batch keeps a short body: its rows replaced by their byte counts, beside
// their batch ids (InflightBatch::confirm).
//
// Every replayer of the log hands its batches on through this one file:
// the reporter, and `sync`, which may be stopped with a batch out just as a
// reporter may be killed. A replay of the log (a sync) keeps the batches
// the service confirmed to it as one entry, with "replayed":{"scalar_records":N,
// "histogram_records":M} before its body: it carried the first N scalar and
// M histogram records that no entry before it carried, and its body is the
// short form of the last of its batches with rows of each table, which ends
// exactly there. The file never holds more than one unconfirmed batch, and
// that one is the last entry.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "files/held_folder.hpp"
#include "json/json_write.hpp"
#include "basics/result.hpp"

namespace velmora {

inline constexpr std::string_view kInflightBatchesFileName = ".velmora-inflight-batches.json";

// One /ingest/batch request as it was (or is about to be) posted.
struct InflightBatch {
    // The request body exactly as posted: run_id, generation, datapoints_tsv,
    // datapoints_batch_id, then histograms_tsv and histograms_batch_id when
    // there are histogram rows, then the five counts.
    Json body;
    // The key of both batch ids and the first column of every row.
    std::string storage_key;
    // Messages the batch carries from the front of the reporter's buffers:
    // `m` messages that made rows, and histogram messages.
    std::uint64_t scalar_chunks = 0;
    std::uint64_t histogram_records = 0;
    // The service accepted it; its rows may still be in the log until the
    // next compaction.
    bool confirmed = false;
    // A replay's confirmed batches as one entry (always confirmed): how many
    // records of each kind they carried, counted among the records no entry
    // before it carried, from the first. The body's short form is that of
    // the last batch with rows of each table, whose rows end exactly there.
    struct Replayed {
        std::uint64_t scalar_records = 0;
        std::uint64_t histogram_records = 0;
    };
    std::optional<Replayed> replayed;

    // The two TSV bodies, empty when absent (or dropped, below).
    std::string_view datapoints_tsv() const;
    std::string_view histograms_tsv() const;

    // Marks the batch confirmed and drops its rows from the body, keeping
    // only their byte counts, first rows and batch ids ("datapoints_bytes",
    // "datapoints_first_line", "datapoints_batch_id", and the same three
    // for "histograms"):
    // enough to recognise its rows in the log, at a fraction of the size,
    // since a confirmed batch is never sent again.
    void confirm();

    // Folds a confirmed batch of a replay into this replay entry: the
    // records it carried so far, and the short form of `batch` for each
    // table it has rows of (an earlier batch's stays for the other).
    void add_replayed(const InflightBatch& batch, Replayed records);
};

enum class BatchTable { Datapoints, Histograms };

struct InflightBatches {
    std::string run_id;
    std::vector<InflightBatch> batches;  // in the order they were posted
};

// Writes the file in the run folder held open by the state-file rule
// (state_files.hpp); an empty list removes the file (a missing file is no
// error).
Status write_inflight_batches(const HeldFolder& run_dir, const InflightBatches& batches);

// None when the file does not exist. A damaged file is an error
// ("Failed to parse inflight batches {path}: {cause}").
Result<std::optional<InflightBatches>> read_inflight_batches(const HeldFolder& run_dir);
// The file's bytes as read_inflight_batches takes them; a damaged text is
// the same error.
Result<InflightBatches> parse_inflight_batches(const HeldFolder& run_dir, std::string_view bytes);

// Whether what the file hands on is run `run_id`'s own, as what is posted
// from it, or skipped in the log for it, must be: each unconfirmed entry's
// body names the run, every row of it starts with the entry's storage key
// and a tab, and each table's batch id is that of its rows (an empty
// text's for no scalar rows; the histogram rows and their id both absent,
// or both there); a confirmed entry's first rows start with its key and a
// tab. The error says which entry fails and why. The key itself is not
// compared with the metadata's: a metadata write that failed leaves the
// file under a newer key, and the batch ids hash the key anyway.
Status check_inflight_batches_of_run(const InflightBatches& batches, std::string_view run_id);

Json inflight_batches_to_json(const InflightBatches& batches);

// The file's text, as write_inflight_batches writes it. With
// `last_body_text`, the last batch's body is written as that text, which
// must be the compact JSON of the body it stands for (a batch body writer's
// output), instead of from its value: a batch of a million bytes is then
// neither copied nor escaped again on its way to disk.
std::string inflight_batches_text(const InflightBatches& batches, std::string_view last_body_text = {});
// write_inflight_batches with the last body given as its text, as above.
Status write_inflight_batches(const HeldFolder& run_dir, const InflightBatches& batches,
                              std::string_view last_body_text);
Result<InflightBatches> inflight_batches_from_json(const Json& value);

// How many of the first `record_count` records render, concatenated, to
// exactly `tsv`: the records a posted batch carried. `render(i, out)`
// appends the point lines of record i. None when the records do not start
// with exactly that text (the log was compacted after the batch landed, or
// holds other rows). Records that render no line at the edge count as
// covered only while text is left to match.
std::optional<std::size_t> records_covered_by(
    std::string_view tsv, std::size_t record_count,
    const std::function<void(std::size_t, std::string&)>& render);

// The same for one table of a batch, whether it still holds its rows or was
// confirmed and keeps only their length and batch id. Render the records
// with the batch's storage key.
std::optional<std::size_t> batch_records_covered(
    const InflightBatch& batch, BatchTable table, std::size_t record_count,
    const std::function<void(std::size_t, std::string&)>& render);

// Where a batch's rows sit among the records from `from` on: the first
// start whose records render to the batch's rows (or to the front of them,
// for a log that lost its tail), and how many records they are. The log can
// hold other rows in front of a batch (an earlier reporter's, or those of a
// run state an init replaced), so the batch is looked for, not assumed at
// the front. A start must render the batch's first row, so a log that no
// longer holds any of its rows gives none. A table the batch has no rows of
// is found empty at `from`.
struct BatchRecordSpan {
    std::size_t start = 0;
    std::size_t count = 0;
};
std::optional<BatchRecordSpan> find_batch_records(
    const InflightBatch& batch, BatchTable table, std::size_t from, std::size_t record_count,
    const std::function<void(std::size_t, std::string&)>& render);

// Whether the rows of a replay entry's table end exactly at record `end`:
// the records just before it render exactly the rows its short form stands
// for (their length, first row and batch id), however many records that
// is. Two passes over the records [0, end) in ascending order, each
// holding one record's lines at a time: the first sums their lengths, the
// second starts where the length still to come equals the entry's, and
// hashes the rows from there as they come.
bool replay_entry_ends_at(const InflightBatch& entry, BatchTable table, std::size_t end,
                          const std::function<void(std::size_t, std::string&)>& render);

}  // namespace velmora
