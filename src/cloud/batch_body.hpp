#pragma once
// The /ingest/batch body, written straight as the compact JSON text that is
// posted. Each message's point lines are formatted once; in the same pass
// their bytes go to the batch id's hash and, escaped, into the body, so no
// JSON value is built and nothing is escaped or hashed twice. The members
// and bytes are those of build_ingest_batch_body (cloud/run_writes) written
// compactly: batch ids are hashes of the rows, and a batch sent again must
// be the very same text.
//
// A writer is meant to be kept: its buffers keep their capacity from one
// batch to the next, so a steady stream of batches allocates nothing.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/batcher.hpp"
#include "basics/sha256.hpp"

namespace velmora {

// The reporter buffer a batch empties, sent after the TSV members.
struct BatchCounts {
    std::uint64_t buffered_step_count = 0;
    std::uint64_t scalar_row_count = 0;
    std::uint64_t scalar_bytes = 0;
    std::uint64_t histogram_row_count = 0;
    std::uint64_t histogram_bytes = 0;
};

class BatchBodyWriter {
public:
    // The body of the first `chunk_count` chunks and `histogram_count`
    // records, their lines keyed by `storage_key` (an unclean key gives
    // empty row texts, as build_scalar_rows_tsv does). The text stays valid
    // until the next write.
    std::string_view write(std::string_view run_id, std::string_view storage_key, std::uint32_t generation,
                           const ScalarChunks& chunks, std::size_t chunk_count,
                           const HistogramRecords& histograms, std::size_t histogram_count,
                           const std::optional<BatchCounts>& counts);

    // The same body from point-line texts built elsewhere.
    std::string_view write(std::string_view run_id, std::string_view storage_key, std::uint32_t generation,
                           std::string_view scalar_tsv, std::string_view histogram_tsv,
                           const std::optional<BatchCounts>& counts);

    // Keep the unescaped rows of each write as well (for callers that store
    // the batch beside sending it); off by default.
    void keep_rows(bool keep) { keep_rows_ = keep; }
    std::string_view scalar_rows() const { return scalar_rows_; }
    std::string_view histogram_rows() const { return histogram_rows_; }
    // The two batch ids of the last write; the histogram id is empty when
    // the body has no histogram rows.
    const std::string& datapoints_batch_id() const { return datapoints_id_; }
    const std::string& histograms_batch_id() const { return histograms_id_; }

    std::string_view text() const { return body_; }
    // The last body itself, handed over rather than copied.
    std::string take_text() { return std::move(body_); }

private:
    // One table's rows: opens the batch id's hash, which the row writers
    // feed, and remembers where the escaped text starts.
    void begin_rows(std::string_view member, std::string_view storage_key, std::string_view table);
    void add_rows(std::string_view raw, std::string& kept);
    // Where one message's unescaped lines go: the kept rows themselves when
    // they are kept, else a scratch buffer; either way they reach the hash
    // in large pieces (hash_rows), not one small update per message.
    std::string& row_sink(std::string& kept) { return keep_rows_ ? kept : lines_; }
    // Hashes the lines not hashed yet: all of them with `all`, else only
    // once a large piece has gathered. A scratch buffer starts over.
    void hash_rows(std::string& kept, bool all);
    // Closes the string and writes the id member; false (and the member
    // taken back out) when no row was written and `optional` is set.
    bool end_rows(std::string_view id_member, std::string_view table, std::string& id, bool optional);
    void begin(std::string_view run_id, std::uint32_t generation);
    void end(const std::optional<BatchCounts>& counts);

    std::string body_;
    std::string lines_;  // unescaped lines not hashed yet, when rows are not kept
    std::string scalar_rows_, histogram_rows_;
    std::string datapoints_id_, histograms_id_;
    std::optional<Sha256> hash_;
    std::size_t member_start_ = 0;
    std::size_t rows_start_ = 0;
    std::size_t hashed_ = 0;  // bytes of the row sink already hashed
    bool keep_rows_ = false;
};

}  // namespace velmora
