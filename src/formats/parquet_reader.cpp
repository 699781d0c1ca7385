/*
 * Opens a Parquet file from a byte source and decodes it batch by batch into Arrow-style arrays.
 * open checks the magic bytes, parses the footer and holds every row group against the schema, so
 * later code can index chunks by leaf without checking again. reader picks the columns, settles
 * the rows per batch and sets up one ColumnReader per leaf in use. Each next call takes buffers
 * back from the caller's batch, decodes the same number of rows from each of those leaves and
 * assembles the fields from them. Failures travel inside as ParquetError exceptions and leave as
 * Error values.
 */
#include "formats/parquet_reader.hpp"

#include <algorithm>
#include <cstring>

#include "formats/arrow_ipc_schema.hpp"
#include "formats/parquet_column_reader.hpp"
#include "formats/parquet_error.hpp"
#include "formats/parquet_record_assembly.hpp"
#include "formats/parquet_schema.hpp"

namespace velmora::formats {

namespace {

// 1 GiB, a limit on top of the check against the file size, since the whole footer is held in
// memory.
constexpr uint32_t kMaxFooterBytes = 1u << 30;

void collect_leaves(const FieldNode& node, std::vector<int>& out) {
    if (node.kind == FieldNode::Leaf) out.push_back(node.leaf);
    for (const auto& c : node.children) collect_leaves(c, out);
}

// Empties a leaf's buffers for the next batch, keeping their capacity.
void reset_leaf(LeafBatch& lb) {
    lb.def.clear();
    lb.rep.clear();
    lb.validity.clear();
    lb.nulls = lb.entries = lb.values = 0;
    lb.fixed.clear();
    lb.var.bytes.clear();
    // Offsets start with a 0, so n byte arrays end up with n + 1 offsets.
    lb.var.offsets.assign(1, 0);
}

// Rows per batch that keep a batch's decoded columns near `budget` bytes:
// per row, each column's levels or validity and its values, as the footer
// tells how many entries and nulls each column holds.
int64_t rows_within(size_t budget, int64_t max_rows, const FileMetaData& meta, const FileSchema& schema,
                    const std::vector<bool>& used, const std::vector<bool>& flat, bool packed) {
    // meta.num_rows is the divisor below, so a file without rows must leave here.
    if (budget == 0 || meta.num_rows <= 0) return max_rows;
    double per_row = 0;
    for (size_t i = 0; i < used.size(); ++i) {
        if (!used[i]) continue;
        const ColumnDescriptor& c = schema.columns[i];
        // Doubles, because these sums only feed an estimate and cannot overflow as int64_t sums
        // could.
        double entries = 0, nulls = 0, bytes = 0;
        bool nulls_known = true;
        for (const RowGroup& rg : meta.row_groups) {
            const ColumnMetaData& m = rg.columns[i].meta;
            entries += double(m.num_values);
            bytes += double(m.total_uncompressed_size);
            // One row group without a null count makes the total unusable, and the column is then
            // taken to have no nulls.
            if (m.null_count) nulls += double(*m.null_count);
            else nulls_known = false;
        }
        const double rows = double(meta.num_rows);
        const bool flat_leaf = flat[i] && c.max_rep == 0 && c.max_def <= 1;
        // A repeated column has several entries per row: 3 million entries over 1 million rows
        // make 3 slots.
        const double slots = std::max(entries / rows, 1.0);
        const double present = nulls_known && entries > 0 ? std::max(entries - nulls, 0.0) / entries : 1.0;
        const int w = physical_width(c);
        // Fixed-width values count as at least 8 bytes, so a 4-byte column is estimated high.
        // Others count their average share of the uncompressed chunk size plus 8.
        double value_bytes = w > 0 ? double(std::max(w, 8)) : 8 + bytes / std::max(entries, 1.0);
        if (flat_leaf && packed) value_bytes *= present;
        // A flat leaf costs one validity byte per row. Other leaves cost 2 bytes for each kind of
        // level they have, plus 1. With 3 slots per row, both levels and 8-byte values, a row
        // takes 3 * (5 + 8) = 39 bytes.
        const double levels = flat_leaf ? 1 : 2.0 * ((c.max_def > 0) + (c.max_rep > 0)) + 1;
        per_row += slots * (levels + value_bytes);
    }
    if (per_row <= 0) return max_rows;
    const double rows = double(budget) / per_row;
    // Compared as doubles first, so a huge quotient is never converted to int64_t. A budget
    // smaller than one row still gives 1, as a batch of 0 rows would make no progress.
    return rows >= double(max_rows) ? max_rows : std::max<int64_t>(1, int64_t(rows));
}

// No rows, capacity kept.
void empty_array(Array& a) {
    a.packed = false;
    a.length = a.null_count = 0;
    a.validity.clear();
    a.values.clear();
    a.offsets.clear();
    // Children are emptied in place rather than removed, as their buffers are to be reused too.
    for (Array& c : a.children) empty_array(c);
}

// Hands the buffers of a column from an earlier batch back to its leaf, so
// the next batch is decoded into memory that is already mapped.
void recycle_into_leaf(Array& a, const ColumnDescriptor& c, LeafBatch& lb) {
    // Keeps the larger of the two buffers, so a leaf never trades down. What is moved in still has
    // its old contents; reset_leaf clears it before decoding.
    auto take = [](auto& to, auto& from) {
        if (from.capacity() > to.capacity()) to = std::move(from);
    };
    take(c.physical == PhysicalType::ByteArray ? lb.var.bytes : lb.fixed, a.values);
    take(lb.var.offsets, a.offsets);
    take(lb.validity, a.validity);
}

// The same for every leaf below a field: a nested column's values (a
// histogram's counts) would otherwise take fresh memory every batch.
void recycle_into_leaves(Array& a, const FieldNode& node, const FileSchema& schema, std::vector<LeafBatch>& leaves) {
    if (node.kind == FieldNode::Leaf) {
        recycle_into_leaf(a, schema.columns[size_t(node.leaf)], leaves[size_t(node.leaf)]);
        return;
    }
    // The batch may come from a reader with another schema. When the shapes differ, its buffers
    // are left alone and freed with the old columns.
    if (a.children.size() != node.children.size()) return;
    for (size_t i = 0; i < node.children.size(); ++i) recycle_into_leaves(a.children[i], node.children[i], schema, leaves);
}

}  // namespace

struct RecordBatchReader::State {
    // With a pool, the two shared buffers and those the column readers borrowed go back for later
    // readers; without one they are freed with the members.
    ~State() {
        if (!pool) return;
        pool->give(std::move(raw));
        pool->give(std::move(shared_page));
        for (auto& r : readers)
            if (r) r->return_buffers(*pool);
    }

    // Keeps the ParquetFile alive, since nodes points into its schema. Declared first, so it is
    // released last.
    std::shared_ptr<const ParquetFile> file;
    std::shared_ptr<DecodeBuffers> pool;
    ScratchBuffer raw;
    ScratchBuffer shared_page;
    PageShare share;
    // The selected top-level fields in file order, parallel to the reader's fields_.
    std::vector<const FieldNode*> nodes;
    std::vector<std::unique_ptr<ColumnReader>> readers;  // by leaf index, null when unused
    std::vector<LeafBatch> leaves;                       // by leaf index, reused batch to batch
    int64_t batch_size = kDefaultBatchSize;
    bool packed = false;
    // Counted over all row groups, and lowered only once a batch is complete.
    int64_t rows_left = 0;
    // Kept because after a failure the column readers may stand at different rows, so decoding
    // cannot go on.
    std::optional<Error> failed;
};

ParquetFile::~ParquetFile() = default;

Result<std::shared_ptr<ParquetFile>> ParquetFile::open(std::shared_ptr<ByteSource> source) {
    try {
        // The constructor is private, which rules out make_shared.
        std::shared_ptr<ParquetFile> f(new ParquetFile());
        f->source_ = source;
        uint64_t size = source->size();
        // The least a file can hold: 4 magic bytes at the start, then a 4-byte footer length and 4
        // magic bytes at the end.
        if (size < 12) fail("File is too small to be a Parquet file");
        uint8_t tail[8];
        source->read_at(size - 8, 8, tail);
        if (std::memcmp(tail + 4, "PARE", 4) == 0) fail("Encrypted Parquet files are not supported");
        if (std::memcmp(tail + 4, "PAR1", 4) != 0) fail("Not a Parquet file (missing magic bytes at the end)");
        uint8_t head[4];
        source->read_at(0, 4, head);
        if (std::memcmp(head, "PAR1", 4) != 0) fail("Not a Parquet file (missing magic bytes at the start)");
        uint32_t footer_len;
        std::memcpy(&footer_len, tail, 4);
        // Checked before the buffer is sized from it. In a file of 1000 bytes the footer may take
        // at most 988, and one of 100 bytes starts at offset 892.
        if (footer_len > size - 12 || footer_len > kMaxFooterBytes) fail("Parquet footer length is invalid");
        // The metadata's names point into the footer, kept with it.
        f->footer_.resize(footer_len);
        source->read_at(size - 8 - footer_len, footer_len, f->footer_.data());
        f->meta_ = parse_file_metadata(f->footer_.data(), f->footer_.size());
        const FileMetaData& m = f->meta_;
        if (m.encrypted) fail("Encrypted Parquet files are not supported");
        f->schema_ = std::make_unique<FileSchema>(build_file_schema(m));
        const FileSchema& s = *f->schema_;
        int64_t rows = 0;
        for (const RowGroup& rg : m.row_groups) {
            if (rg.num_rows < 0) fail("Parquet row group has a negative row count");
            // Chunks are matched to leaves by position alone, here and in rows_within, so the
            // counts must agree.
            if (rg.columns.size() != s.columns.size()) fail("Parquet row group does not match the schema");
            for (size_t i = 0; i < rg.columns.size(); ++i) {
                const ColumnChunk& cc = rg.columns[i];
                if (!cc.file_path.empty())
                    fail("Parquet column chunks in other files are not supported (" + std::string(cc.file_path) + ")");
                if (cc.meta.type != s.columns[i].physical)
                    fail("Parquet column chunk type does not match the schema");
                if (cc.meta.num_values < 0) fail("Parquet column chunk has a negative value count");
            }
            // Tested before adding, because signed overflow is undefined.
            if (rg.num_rows > INT64_MAX - rows) fail("Parquet row count overflows");
            rows += rg.num_rows;
        }
        // The sum over the row groups replaces the footer's own total, so num_rows and rows_left
        // agree with what the row groups declare.
        f->meta_.num_rows = rows;
        for (const KeyValue& kv : m.key_value_metadata) {
            if (kv.key == "ARROW:schema" && kv.value) {
                // Only the first such pair with a value is tried. If it does not decode, the types
                // derived from the Parquet schema stay.
                if (auto arrow = decode_arrow_schema(*kv.value)) apply_arrow_schema(f->schema_->fields, *arrow);
                break;
            }
        }
        f->fields_.reserve(f->schema_->fields.size());
        // Runs after the Arrow schema is applied, since the fields take their types from the
        // adjusted nodes. fields_[k] belongs to schema_->fields[k].
        for (const FieldNode& n : f->schema_->fields) f->fields_.push_back(field_of(n));
        return f;
    } catch (const ParquetError& e) {
        return Error::msg(e.what());
    } catch (const std::bad_alloc&) {
        return Error::msg("Out of memory while reading Parquet metadata");
    }
}

const ColumnDescriptor& ParquetFile::column(size_t leaf) const { return schema_->columns.at(leaf); }

Result<std::unique_ptr<RecordBatchReader>> ParquetFile::reader(const ReadOptions& options) const {
    // With a size of 0, rows_left would never fall and next would return empty batches forever.
    if (options.batch_size <= 0) return Error::msg("Batch size must be positive");
    auto st = std::make_unique<RecordBatchReader::State>();
    // The reader keeps the file (and its source) alive.
    st->file = shared_from_this();
    st->batch_size = options.batch_size;
    st->rows_left = meta_.num_rows;
    std::vector<Field> fields;
    fields.reserve(fields_.size());
    // Both vectors are indexed by leaf, not by field; flat marks leaves that are themselves
    // top-level fields.
    std::vector<bool> used(schema_->columns.size(), false);
    std::vector<bool> flat(schema_->columns.size(), false);
    for (const FieldNode& n : schema_->fields)
        if (n.kind == FieldNode::Leaf) flat[size_t(n.leaf)] = true;
    if (options.columns) {
        for (const auto& want : *options.columns) {
            bool found = false;
            for (const auto& n : schema_->fields) found = found || n.name == want;
            if (!found) return Error::msg("No column named " + want);
        }
    }
    for (size_t k = 0; k < schema_->fields.size(); ++k) {
        const FieldNode& n = schema_->fields[k];
        // Walking the file's fields rather than the request gives file order and makes a name
        // requested twice harmless. An empty list selects nothing, and batches then carry only a
        // row count.
        if (options.columns && std::find(options.columns->begin(), options.columns->end(), n.name) == options.columns->end())
            continue;
        st->nodes.push_back(&n);
        fields.push_back(fields_[k]);
        std::vector<int> leaves;
        collect_leaves(n, leaves);
        for (int l : leaves) used[size_t(l)] = true;
    }
    // A file without rows reads no column: none needs a reader.
    const size_t columns = st->rows_left > 0 ? used.size() : 0;
    st->readers.resize(columns);
    st->leaves.resize(columns);
    st->pool = options.buffers;
    if (st->pool) {
        st->raw = st->pool->take();
        st->shared_page = st->pool->take();
    }
    st->packed = options.packed_nulls;
    st->share.limit = options.page_share;
    // Needs used to be complete, as only selected leaves count against the budget.
    st->batch_size = rows_within(options.batch_bytes, options.batch_size, meta_, *schema_, used, flat, st->packed);
    for (size_t i = 0; i < columns; ++i) {
        if (!used[i]) continue;
        // raw, shared_page and share are members of the heap-allocated State, so their addresses
        // hold when st moves into the RecordBatchReader below.
        st->readers[i] = std::make_unique<ColumnReader>(*source_, meta_, schema_->columns[i], int(i), flat[i], st->raw,
                                                        st->shared_page, st->share);
        if (st->packed) st->readers[i]->keep_values_packed();
        if (st->pool) st->readers[i]->borrow_buffers(*st->pool);
    }
    std::unique_ptr<RecordBatchReader> r(new RecordBatchReader(std::move(st)));
    r->fields_ = std::move(fields);
    return r;
}

RecordBatchReader::RecordBatchReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
RecordBatchReader::~RecordBatchReader() = default;

Result<std::optional<RecordBatch>> RecordBatchReader::next() {
    // A fresh batch has no buffers to recycle, so this form allocates its arrays anew on each
    // call.
    RecordBatch b;
    auto more = next(b);
    if (!more) return more.error();
    if (!*more) return std::optional<RecordBatch>{};
    return std::optional<RecordBatch>(std::move(b));
}

Result<bool> RecordBatchReader::next(RecordBatch& batch) {
    State& st = *state_;
    const FileSchema& schema = *st.file->schema_;
    if (st.failed || st.rows_left <= 0) {
        // The batch keeps its buffers for whichever reader it meets next.
        for (Array& a : batch.columns) empty_array(a);
        batch.num_rows = 0;
        if (st.failed) return *st.failed;
        return false;
    }
    // Must come before the columns are cleared, which would free the buffers. The batch may hold
    // more or fewer columns than this reader, so only the common positions are used.
    for (size_t k = 0; k < st.nodes.size() && k < batch.columns.size(); ++k)
        recycle_into_leaves(batch.columns[k], *st.nodes[k], schema, st.leaves);
    batch.columns.clear();
    batch.num_rows = 0;
    try {
        // The last batch takes what is left: 150000 rows at 65536 per batch come as 65536, 65536
        // and 18928.
        int64_t n = std::min(st.batch_size, st.rows_left);
        for (size_t i = 0; i < st.readers.size(); ++i) {
            if (!st.readers[i]) continue;
            reset_leaf(st.leaves[i]);
            // Counts records, not values, so a repeated column may decode many more than n
            // entries. Each leaf must give exactly n, or the columns would drift apart.
            int64_t got = st.readers[i]->read_records(n, st.leaves[i]);
            if (got != n) fail("Column " + column_name(schema.columns[i]) + " ends before the file's last row");
        }
        batch.schema = fields_;
        for (size_t k = 0; k < st.nodes.size(); ++k)
            batch.columns.push_back(assemble_field(*st.nodes[k], fields_[k], schema.columns, st.leaves, n, st.packed));
        // Set last, so a batch whose decoding throws still has the 0 from above.
        batch.num_rows = n;
        st.rows_left -= n;
        return true;
    } catch (const ParquetError& e) {
        st.failed = Error::msg(e.what());
    } catch (const std::bad_alloc&) {
        st.failed = Error::msg("Out of memory while decoding Parquet data");
    } catch (const std::length_error&) {
        st.failed = Error::msg("Parquet data too large to decode");
    }
    // Drops the fields assembled before the failure, so no partial batch reaches the caller.
    batch.columns.clear();
    return *st.failed;
}

Result<std::vector<RecordBatch>> read_parquet_batches(std::shared_ptr<ByteSource> source, const ReadOptions& options) {
    auto file = ParquetFile::open(std::move(source));
    if (!file) return file.error();
    auto reader = (*file)->reader(options);
    if (!reader) return reader.error();
    std::vector<RecordBatch> out;
    while (true) {
        auto b = (*reader)->next();
        // An error part-way discards the batches already collected.
        if (!b) return b.error();
        if (!*b) break;
        out.push_back(std::move(**b));
    }
    return out;
}

}  // namespace velmora::formats
