/*
 * Builds the JSON body of one ingest batch by appending text in place, while hashing the unescaped
 * rows for the batch ids. Both write overloads run the same sequence: begin, then begin_rows, the
 * rows and end_rows for datapoints and again for histograms, then end. The two tables share one
 * hash, one scratch buffer and one set of offsets, so a table must be closed before the next is
 * opened. SHA-256 does not depend on how its input is split, so the same key and rows give the
 * same id through either overload.
 */
#include "cloud/batch_body.hpp"

#include <algorithm>
#include <charconv>

#include "cloud/point_lines.hpp"
#include "json/json_escape.hpp"
#include "json/json_write.hpp"

namespace velmora {

namespace {

// The table name is hashed and also spelled out in the batch id, so a changed name changes the id
// of rows that are sent again.
constexpr std::string_view kDatapointsTable = "datapoints_raw";
constexpr std::string_view kHistogramsTable = "histograms_raw";

// ,"name":value
void append_count_member(std::string& out, std::string_view name, std::uint64_t value) {
    out += ",\"";
    out += name;
    out += "\":";
    append_decimal_u64(out, value);
}

}  // namespace

void BatchBodyWriter::begin(std::string_view run_id, std::uint32_t generation) {
    body_.clear();
    scalar_rows_.clear();
    histogram_rows_.clear();
    datapoints_id_.clear();
    // end_rows leaves the id alone when it drops an empty histogram member, so without this the
    // previous batch's id would still be reported.
    histograms_id_.clear();
    body_ += "{\"run_id\":";
    append_json_string(body_, run_id);
    body_ += ",\"generation\":";
    append_decimal_u64(body_, generation);
}

void BatchBodyWriter::begin_rows(std::string_view member, std::string_view storage_key,
                                 std::string_view table) {
    // Taken before the comma, so that cutting back to it removes the whole member and leaves valid
    // text for the next one.
    member_start_ = body_.size();
    body_ += ",\"";
    body_ += member;
    body_ += "\":\"";
    rows_start_ = body_.size();
    static constexpr char zero[1] = {0};
    hash_.emplace();
    // The zero bytes mark where key and table end: without them key "ab" with table "c" would feed
    // the hash the same bytes as "a" with "bc".
    hash_->update(storage_key).update(std::string_view(zero, 1)).update(table).update(std::string_view(zero, 1));
    lines_.clear();
    hashed_ = 0;
}

void BatchBodyWriter::hash_rows(std::string& kept, bool all) {
    // Large pieces: a hash update per message costs more than its bytes.
    constexpr std::size_t kPiece = std::size_t{64} << 10;
    std::string& rows = row_sink(kept);
    const std::size_t pending = rows.size() - hashed_;
    // With 40 KiB pending the call returns; a further 30 KiB makes 70 KiB, past the 64 KiB piece,
    // and all of it goes in one update. The last call for a table must pass `all`, or the tail
    // would be missing from the id.
    if (pending == 0 || (!all && pending < kPiece)) return;
    hash_->update(std::string_view(rows).substr(hashed_));
    if (keep_rows_) {
        // Kept rows must stay whole, so only the offset moves on; the scratch buffer is emptied
        // instead and its offset returns to 0.
        hashed_ = rows.size();
    } else {
        lines_.clear();
        hashed_ = 0;
    }
}

void BatchBodyWriter::add_rows(std::string_view raw, std::string& kept) {
    if (raw.empty()) return;
    hash_->update(raw);
    if (keep_rows_) kept += raw;
    append_json_string_contents(body_, raw);
}

bool BatchBodyWriter::end_rows(std::string_view id_member, std::string_view table, std::string& id,
                               bool optional) {
    // Nothing was appended since begin_rows, so the member is cut off again. Datapoints pass
    // false: without rows they keep an empty string and an id hashed from key and table alone.
    if (optional && body_.size() == rows_start_) {
        body_.resize(member_start_);
        hash_.reset();
        return false;
    }
    id = "ingest:";
    id += table;
    id += ':';
    id += hash_->hex_digest();
    hash_.reset();
    // The first quote closes the rows string. The id needs no escaping, being a fixed prefix, a
    // table name and hex digits.
    body_ += "\",\"";
    body_ += id_member;
    body_ += "\":\"";
    body_ += id;
    body_ += '"';
    return true;
}

void BatchBodyWriter::end(const std::optional<BatchCounts>& counts) {
    if (counts) {
        append_count_member(body_, "buffered_step_count", counts->buffered_step_count);
        append_count_member(body_, "scalar_row_count", counts->scalar_row_count);
        append_count_member(body_, "scalar_bytes", counts->scalar_bytes);
        append_count_member(body_, "histogram_row_count", counts->histogram_row_count);
        append_count_member(body_, "histogram_bytes", counts->histogram_bytes);
    }
    body_ += '}';
}

std::string_view BatchBodyWriter::write(std::string_view run_id, std::string_view storage_key,
                                        std::uint32_t generation, const ScalarChunks& chunks,
                                        std::size_t chunk_count, const HistogramRecords& histograms,
                                        std::size_t histogram_count, const std::optional<BatchCounts>& counts) {
    begin(run_id, generation);
    const bool clean_key = is_clean_name(storage_key);
    const bool plain_key = json_string_plain(storage_key);

    begin_rows("datapoints_tsv", storage_key, kDatapointsTable);
    chunk_count = std::min(chunk_count, chunks.size());
    // Messages logged under one list of names share it: it is looked at once.
    const SharedNames* checked = nullptr;
    bool plain_names = false;
    std::string& scalar_lines = row_sink(scalar_rows_);
    for (std::size_t i = 0; clean_key && i < chunk_count; ++i) {
        const ScalarChunk& c = chunks[i];
        if (checked == nullptr || !checked->same_list(c.names)) {
            plain_names = true;
            for (std::size_t k = 0; plain_names && k < c.names.size(); ++k) plain_names = json_string_plain(c.names[k]);
            checked = &c.names;
        }
        if (plain_key && plain_names) {
            // The common case: escaped straight into the body as formatted.
            append_scalar_rows_escaped(scalar_lines, body_, storage_key, c.names, c.values, c.step, c.time);
        } else {
            const std::size_t at = scalar_lines.size();
            append_scalar_rows(scalar_lines, storage_key, c.names, c.values, c.step, c.time);
            append_json_string_contents(body_, std::string_view(scalar_lines).substr(at));
        }
        // Must follow the escaping, since it may empty the buffer the lines are read from.
        hash_rows(scalar_rows_, false);
    }
    hash_rows(scalar_rows_, true);
    end_rows("datapoints_batch_id", kDatapointsTable, datapoints_id_, false);

    begin_rows("histograms_tsv", storage_key, kHistogramsTable);
    histogram_count = std::min(histogram_count, histograms.size());
    std::string& histogram_lines = row_sink(histogram_rows_);
    for (std::size_t i = 0; clean_key && i < histogram_count; ++i) {
        const HistogramRecord& h = histograms[i];
        const std::size_t at = histogram_lines.size();
        append_histogram_row(histogram_lines, storage_key, h.name, h.step, h.bin_edges, h.counts, h.time);
        append_json_string_contents(body_, std::string_view(histogram_lines).substr(at));
        hash_rows(histogram_rows_, false);
    }
    hash_rows(histogram_rows_, true);
    end_rows("histograms_batch_id", kHistogramsTable, histograms_id_, true);

    end(counts);
    return body_;
}

// The row texts are taken as they come: unlike the other overload, this one does not check
// storage_key.
std::string_view BatchBodyWriter::write(std::string_view run_id, std::string_view storage_key,
                                        std::uint32_t generation, std::string_view scalar_tsv,
                                        std::string_view histogram_tsv, const std::optional<BatchCounts>& counts) {
    // Escaping adds a byte per tab and line feed: room for that up front,
    // so that a body of megabytes is not copied as it grows.
    const std::size_t rows = scalar_tsv.size() + histogram_tsv.size();
    if (body_.capacity() < rows + rows / 8 + 512) body_.reserve(rows + rows / 8 + 512);
    begin(run_id, generation);
    begin_rows("datapoints_tsv", storage_key, kDatapointsTable);
    add_rows(scalar_tsv, scalar_rows_);
    end_rows("datapoints_batch_id", kDatapointsTable, datapoints_id_, false);
    begin_rows("histograms_tsv", storage_key, kHistogramsTable);
    add_rows(histogram_tsv, histogram_rows_);
    end_rows("histograms_batch_id", kHistogramsTable, histograms_id_, true);
    end(counts);
    return body_;
}

}  // namespace velmora
