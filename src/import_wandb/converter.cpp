#include "import_wandb/converter.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_map>

#include <fmt/format.h>

#include "formats/parquet_writer.hpp"
#include "import_wandb/history_part.hpp"
#include "import_wandb/history_walk.hpp"

namespace velmora {
namespace fs = std::filesystem;
using formats::Array;
using formats::TypeId;

namespace {

// Collects points as lists.
struct ListSink {
    const std::string& run_id;
    HistoryPoints& out;
    void batch(const formats::RecordBatch&, const history::BatchRows&) {}
    void column(const formats::Field&, history::ColumnKind) {}
    void scalar(const std::string& metric, std::int64_t, std::int64_t step, double value, std::int64_t wall) {
        out.scalars.push_back(ScalarPoint{run_id, metric, std::uint64_t(step), value, wall});
    }
    void histogram(const std::string& metric, std::int64_t, std::int64_t step, std::vector<double>&& edges,
                   std::vector<std::uint64_t>&& counts, std::int64_t wall) {
        out.histograms.push_back(HistogramPoint{run_id, metric, std::uint64_t(step), std::move(edges), std::move(counts), wall});
    }
};

// The point tables are promised to their readers (the bulk method's
// receivers among them) without a codec, whatever the writer's default.
formats::WriterOptions point_table_options() {
    formats::WriterOptions options;
    options.codec = formats::Codec::Uncompressed;
    return options;
}

// The bytes of points a row group gathers before it is written out: what
// a run's conversion holds per table, however long its history. Close to
// what common readers expect of a row group, and small enough that many
// runs converted at once stay within a modest budget.
constexpr std::size_t kPointRowGroupBytes = std::size_t(4) << 20;

// One column of the row group being gathered. Its values buffer (its
// items' for a list) serves as room: values are written into it at
// `filled`, it is lengthened in steps of kRoomStep, and it is cut to what
// was written when the row group goes out; the next row group writes over
// those bytes again. A value then lands without a resize (and its zeroing)
// of its own.
constexpr std::size_t kRoomStep = std::size_t(64) << 10;

struct GatheredColumn {
    formats::Array array;
    std::size_t filled = 0;

    formats::Array& holder() { return array.type.is_list() ? array.children[0] : array; }
    // Room for `size` more bytes at `filled`.
    std::uint8_t* room(std::vector<std::uint8_t>& to, std::size_t size) {
        if (filled + size > to.size()) {
            const std::size_t need = filled + size;
            if (need > to.capacity()) to.reserve(std::max(need, 2 * to.capacity()));
            to.resize(std::min(to.capacity(), (need + kRoomStep - 1) / kRoomStep * kRoomStep));
        }
        std::uint8_t* at = to.data() + filled;
        filled += size;
        return at;
    }
    // A value of a flat column: a store of its fixed size.
    template <class T>
    void value(T v) {
        std::uint8_t* at;
        if (filled + sizeof v <= array.values.size()) {  // the common case, kept inline
            at = array.values.data() + filled;
            filled += sizeof v;
        } else {
            at = room(array.values, sizeof v);
        }
        std::memcpy(at, &v, sizeof v);
        ++array.length;
    }
    template <class T>
    void list(const std::vector<T>& items) {
        std::uint8_t* at = room(array.children[0].values, items.size() * sizeof(T));
        if (!items.empty()) std::memcpy(at, items.data(), items.size() * sizeof(T));
        formats::Array& item_array = array.children[0];
        item_array.length += std::int64_t(items.size());
        array.offsets.push_back(item_array.length);
        ++array.length;
    }
    // Gives back the last `size` bytes of room taken and not written.
    void unfill(std::size_t size) { filled -= size; }
    // The row group's values, as the writer takes them.
    void seal() { holder().values.resize(filled); }
    // Empty for the next row group; the buffers stay.
    void clear() {
        array.length = 0;
        filled = 0;
        if (array.type.is_list()) {
            array.children[0].length = 0;
            array.offsets.assign(1, 0);
        }
    }
};

GatheredColumn fixed_column(TypeId id) {
    GatheredColumn c;
    c.array.type.id = id;
    return c;
}

GatheredColumn list_column(TypeId item) {
    GatheredColumn c;
    c.array = formats::list_array(fixed_column(item).array, {0});
    return c;
}

// A string column given to the writer by index (see formats::Array): the
// run id and the metric name, the same on long runs of rows, cost an index
// per row, and each name is looked up once per column of the history.
GatheredColumn indexed_column() {
    GatheredColumn c;
    c.array.type.id = TypeId::Utf8;
    c.array.indexed = true;
    c.array.children.push_back(formats::utf8_array({}));
    return c;
}

// Every column of a point table is declared non-nullable.
formats::Field required(const char* name, const Array& column) { return formats::Field{name, column.type, false}; }

// One point table written as its rows arrive: the columns of the row group
// being gathered are filled by the caller, and go out once they hold the
// budget's bytes. The file starts with the first row group written.
class PointTable {
public:
    PointTable(std::vector<GatheredColumn> columns, std::initializer_list<const char*> names, formats::ByteSink sink)
        : columns(std::move(columns)), sink_(std::move(sink)) {
        std::size_t c = 0;
        for (const char* name : names) schema_.push_back(required(name, this->columns[c++].array));
        names_.resize(this->columns.size());
    }

    // The columns of the row group being gathered.
    std::vector<GatheredColumn> columns;

    // The index of `name` among the distinct values of the indexed column c.
    std::uint32_t name_index(std::size_t c, const std::string& name) {
        auto [it, fresh] = names_[c].try_emplace(name, std::uint32_t(names_[c].size()));
        if (fresh) {
            Array& strings = columns[c].array.children[0];
            strings.values.insert(strings.values.end(), name.begin(), name.end());
            strings.offsets.push_back(std::int64_t(strings.values.size()));
            ++strings.length;
        }
        return it->second;
    }

    // Counts the row just appended to `columns`, of about `bytes` bytes.
    void row_added(std::size_t bytes) {
        ++group_rows_;
        ++rows_;
        group_bytes_ += bytes;
        if (group_bytes_ >= kPointRowGroupBytes) status_ = flush();
    }

    // Rows of `bytes` bytes each that fit before the row group's budget is
    // reached: the last of them reaches it (never fewer than one).
    std::size_t rows_before_flush(std::size_t bytes) const {
        const std::size_t left = group_bytes_ < kPointRowGroupBytes ? kPointRowGroupBytes - group_bytes_ : 1;
        return bytes == 0 ? std::numeric_limits<std::size_t>::max() : (left + bytes - 1) / bytes;
    }

    // Counts `n` rows of `bytes` bytes each just appended, of which only the
    // last may reach the budget (see rows_before_flush): row_added n times.
    void rows_added(std::size_t n, std::size_t bytes) {
        group_rows_ += std::int64_t(n);
        rows_ += n;
        group_bytes_ += n * bytes;
        if (group_bytes_ >= kPointRowGroupBytes) status_ = flush();
    }

    // Writes what is gathered and the footer; nothing when no row came.
    Status finish() {
        if (!status_) return status_;
        if (Status s = flush(); !s) return s;
        if (!writer_) return ok_status();
        Status closed = writer_->close();
        if (!closed) return Error::msg(fmt::format("Failed to finalize parquet batch: {}", closed.error().display()));
        return ok_status();
    }

    const Status& status() const { return status_; }
    std::uint64_t rows() const { return rows_; }

private:
    Status flush() {
        if (group_rows_ == 0) return ok_status();
        if (!writer_) {
            auto writer = formats::ParquetWriter::open(schema_, sink_, point_table_options());
            if (!writer)
                return Error::msg(fmt::format("Failed to create parquet writer: {}", writer.error().display()));
            writer_.emplace(std::move(*writer));
        }
        formats::RecordBatch batch;
        batch.schema = schema_;
        batch.columns.reserve(columns.size());
        for (GatheredColumn& c : columns) {
            c.seal();
            batch.columns.push_back(std::move(c.array));
        }
        batch.num_rows = group_rows_;
        Status s = writer_->write(batch);
        for (std::size_t c = 0; c < columns.size(); ++c) {
            columns[c].array = std::move(batch.columns[c]);
            columns[c].clear();
        }
        group_rows_ = 0;
        group_bytes_ = 0;
        if (!s) return Error::msg(fmt::format("Failed to write parquet batch: {}", s.error().display()));
        return ok_status();
    }

    std::vector<formats::Field> schema_;
    formats::ByteSink sink_;
    std::optional<formats::ParquetWriter> writer_;
    std::vector<std::unordered_map<std::string, std::uint32_t>> names_;  // per indexed column
    std::int64_t group_rows_ = 0;
    std::size_t group_bytes_ = 0;
    std::uint64_t rows_ = 0;
    Status status_;
};

// Puts the points of a walk into the two point tables.
struct TableSink {
    PointTable scalars;
    PointTable histograms;
    // Of the current column: its name's index and the bytes a row of it
    // counts toward its row group.
    std::uint32_t scalar_name = 0, histogram_name = 0;
    std::size_t scalar_row_bytes = 0, histogram_row_bytes = 0;
    std::size_t run_id_bytes;

    TableSink(const std::string& run, formats::ByteSink scalar_sink, formats::ByteSink histogram_sink)
        : scalars({indexed_column(), indexed_column(), fixed_column(TypeId::UInt64), fixed_column(TypeId::Float64),
                   fixed_column(TypeId::Int64)},
                  {"run_id", "metric", "step", "value", "wall_time_ms"}, std::move(scalar_sink)),
          histograms({indexed_column(), indexed_column(), fixed_column(TypeId::UInt64), list_column(TypeId::Float64),
                      list_column(TypeId::UInt64), fixed_column(TypeId::Int64)},
                     {"run_id", "metric", "step", "bin_edges", "counts", "wall_time_ms"},
                     std::move(histogram_sink)),
          run_id_bytes(run.size()) {
        // The run id is the only value of its column, index 0.
        scalars.name_index(0, run);
        histograms.name_index(0, run);
    }

    // Scalar rows go in runs: room for a run is taken in each column at
    // once and the values stored through pointers, one check per row rather
    // than one per value and one for the budget. A run ends with the current
    // column, or at the row that fills the row group, which then goes out
    // as it would have row by row.
    static constexpr std::size_t kRunRows = 4096;
    static constexpr std::size_t kScalarWidths[5] = {4, 4, 8, 8, 8};
    std::uint8_t* run_at[5] = {};
    std::size_t run_rows = 0, run_left = 0;

    void open_run() {
        const std::size_t k = std::min(kRunRows, scalars.rows_before_flush(scalar_row_bytes));
        for (std::size_t c = 0; c < 5; ++c)
            run_at[c] = scalars.columns[c].room(scalars.columns[c].array.values, k * kScalarWidths[c]);
        run_rows = run_left = k;
    }
    void close_run() {
        if (run_rows == 0) return;
        const std::size_t used = run_rows - run_left;
        for (std::size_t c = 0; c < 5; ++c) {
            scalars.columns[c].unfill(run_left * kScalarWidths[c]);
            scalars.columns[c].array.length += std::int64_t(used);
        }
        run_rows = run_left = 0;
        if (used != 0) scalars.rows_added(used, scalar_row_bytes);
    }

    void batch(const formats::RecordBatch&, const history::BatchRows&) {}
    void column(const formats::Field& f, history::ColumnKind kind) {
        close_run();
        if (kind == history::ColumnKind::Scalar) {
            scalar_name = scalars.name_index(1, f.name);
            scalar_row_bytes = run_id_bytes + f.name.size() + 2 * sizeof(std::int64_t) + 3 * 8;
        } else {
            histogram_name = histograms.name_index(1, f.name);
            histogram_row_bytes = run_id_bytes + f.name.size() + 4 * sizeof(std::int64_t) + 2 * 8;
        }
    }
    // The three columns both tables begin with.
    static void append_key(std::vector<GatheredColumn>& c, std::uint32_t name, std::int64_t step) {
        c[0].value(std::uint32_t(0));
        c[1].value(name);
        c[2].value(std::uint64_t(step));
    }
    void scalar(const std::string&, std::int64_t, std::int64_t step, double value, std::int64_t wall) {
        if (run_left == 0) {
            close_run();
            if (!scalars.status()) return;
            open_run();
        }
        --run_left;
        const std::uint32_t run = 0;
        const std::uint64_t at_step = std::uint64_t(step);
        std::memcpy(run_at[0], &run, 4);
        std::memcpy(run_at[1], &scalar_name, 4);
        std::memcpy(run_at[2], &at_step, 8);
        std::memcpy(run_at[3], &value, 8);
        std::memcpy(run_at[4], &wall, 8);
        run_at[0] += 4;
        run_at[1] += 4;
        run_at[2] += 8;
        run_at[3] += 8;
        run_at[4] += 8;
    }
    void histogram(const std::string&, std::int64_t, std::int64_t step, std::vector<double>&& edges,
                   std::vector<std::uint64_t>&& counts, std::int64_t wall) {
        if (!histograms.status()) return;
        std::vector<GatheredColumn>& c = histograms.columns;
        append_key(c, histogram_name, step);
        c[3].list(edges);
        c[4].list(counts);
        c[5].value(wall);
        histograms.row_added(histogram_row_bytes + (edges.size() + counts.size()) * 8);
    }
    // A table that could not be written ends the walk.
    Status written() {
        close_run();
        if (!scalars.status()) return scalars.status();
        return histograms.status();
    }
};

Result<HistoryPoints> read_points(const std::string& run_id, const std::vector<HistoryPart>& history_files,
                                  const history::PartOpener& open) try {
    HistoryPoints out;
    // Room for a point per cell that the footers say holds a value, at
    // once: growing a list of millions of points step by step moves every
    // point again at each step and leaves the old lists' memory behind.
    if (auto cells = history::count_scalar_cells(history_files, open)) {
        std::uint64_t n = 0;
        for (const auto& [name, count] : *cells) n += count;
        out.scalars.reserve(size_t(n));
    }
    ListSink sink{run_id, out};
    Status s = history::walk_points(history_files, sink, out.max_step, open);
    if (!s) return std::move(s).take_error();
    out.scalar_rows = out.scalars.size();
    out.histogram_rows = out.histograms.size();
    return out;
} catch (const std::bad_alloc&) {
    return history::out_of_memory(history_files);
}

}  // namespace

Result<HistoryPoints> read_history_points(const std::string& run_id, const std::vector<HistoryPart>& history_files) {
    return read_points(run_id, history_files, open_history_part);
}

Result<HistoryPoints> read_history_points(const std::string& run_id, const fs::path& shown,
                                          std::shared_ptr<formats::ByteSource> source) {
    return read_points(run_id, {HistoryPart{shown, {}, {}, {}}}, history::held_part(std::move(source)));
}

Result<PointTableCounts> write_history_parquet(const std::string& run_id,
                                               const std::vector<HistoryPart>& history_files,
                                               const formats::ByteSink& scalars,
                                               const formats::ByteSink& histograms) try {
    PointTableCounts out;
    TableSink sink(run_id, scalars, histograms);
    Status s = history::walk_points(history_files, sink, out.max_step);
    // The walk asked written() after its last batch: no run is open.
    if (!s) return std::move(s).take_error();
    for (PointTable* table : {&sink.scalars, &sink.histograms})
        if (Status done = table->finish(); !done) return std::move(done).take_error();
    out.scalar_rows = sink.scalars.rows();
    out.histogram_rows = sink.histograms.rows();
    return out;
} catch (const std::bad_alloc&) {
    return history::out_of_memory(history_files);
}

Result<ConvertedHistory> convert_history_to_parquet(const std::string& run_id,
                                                    const std::vector<HistoryPart>& history_files) {
    ConvertedHistory out;
    // Each table's file comes with its first row group.
    auto into = [](std::optional<TempFile>& file) {
        return formats::ByteSink([&file](std::string_view bytes) -> Status {
            if (!file) {
                auto created = TempFile::create();
                if (!created) return std::move(created).take_error();
                file.emplace(std::move(*created));
            }
            return file->append(bytes);
        });
    };
    auto counts = write_history_parquet(run_id, history_files, into(out.scalar_parquet), into(out.histogram_parquet));
    if (!counts) return std::move(counts).take_error();
    out.scalar_rows = counts->scalar_rows;
    out.histogram_rows = counts->histogram_rows;
    out.max_step = counts->max_step;
    return out;
}

}  // namespace velmora

namespace velmora {

namespace {

// A JSON number as a double, whatever its stored kind.
std::optional<double> json_number(JsonNode v) {
    if (!v.is_number()) return std::nullopt;
    return v.as_double();
}

// One count of a JSON histogram, or the error that names the metric.
Result<std::uint64_t> json_count(const std::string& key, JsonNode v) {
    if (v.is_number_unsigned()) return v.as_u64();
    if (v.is_number_integer()) {
        std::int64_t s = v.as_i64();
        if (s < 0) return Error::msg(fmt::format("History histogram metric {} contained a negative count", key));
        return std::uint64_t(s);
    }
    if (v.is_number()) {
        double d = v.as_double();
        if (std::isfinite(d) && !(d < 0) && std::trunc(d) == d && d <= 18446744073709551616.0)
            return d >= 18446744073709551616.0 ? UINT64_MAX : std::uint64_t(d);
    }
    return Error::msg(fmt::format("History histogram metric {} contained a non-integer count", key));
}

std::size_t element_count(JsonNode array) {
    std::size_t n = 0;
    for (JsonNode e : array.elements()) {
        (void)e;
        ++n;
    }
    return n;
}

Result<HistogramPoint> json_histogram(const std::string& run_id, const std::string& key, JsonNode h,
                                      std::int64_t step, std::int64_t wall) {
    const JsonNode bins = h.find("bins");
    if (!bins.is_array())
        return Error::msg(fmt::format("History histogram metric {} is missing a bins array", key));
    const JsonNode values = h.find("values");
    if (!values.is_array())
        return Error::msg(fmt::format("History histogram metric {} is missing a values array", key));
    const std::size_t edges = element_count(bins);
    const std::size_t counts = element_count(values);
    if (edges != counts + 1)
        return Error::msg(fmt::format("History histogram metric {} had {} bins for {} values", key, edges, counts));
    // Both counts are of elements already read: they size nothing the
    // reply did not hold.
    HistogramPoint p{run_id, key, std::uint64_t(step), {}, {}, wall};
    p.bin_edges.reserve(edges);
    for (JsonNode e : bins.elements()) {
        auto d = json_number(e);
        if (!d) return Error::msg(fmt::format("History histogram metric {} contained a non-numeric bin edge", key));
        p.bin_edges.push_back(*d);
    }
    p.counts.reserve(counts);
    for (JsonNode c : values.elements()) {
        auto n = json_count(key, c);
        if (!n) return std::move(n).take_error();
        p.counts.push_back(*n);
    }
    return p;
}

bool is_json_histogram(JsonNode v) {
    if (!v.is_object()) return false;
    const JsonNode t = v.find("_type");
    return t.is_string() && t.str() == "histogram";
}

}  // namespace

Result<HistoryPoints> history_rows_to_points(const std::string& run_id, const HistoryRows& rows) {
    HistoryPoints out;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const JsonView view = rows.view(i);
        const JsonNode row = view.root();
        if (!row.is_object()) return Error::msg("W&B history row was not a JSON object");
        const JsonNode at = row.find("_step");
        if (!at.is_number()) continue;
        std::int64_t step = history::saturating_i64(at.as_double());
        if (step < 0) continue;
        out.max_step = std::max(out.max_step, step);
        std::int64_t wall = 0;
        if (const JsonNode ts = row.find("_timestamp"); ts.is_number()) wall = history::wall_time_ms(ts.as_double());
        for (const auto [name, v] : row.members()) {
            const std::string key = name.str();
            if (history::is_bookkeeping(key)) continue;
            if (v.is_number()) {
                out.scalars.push_back(ScalarPoint{run_id, key, std::uint64_t(step), v.as_double(), wall});
            } else if (is_json_histogram(v)) {
                auto h = json_histogram(run_id, key, v, step, wall);
                if (!h) return std::move(h).take_error();
                out.histograms.push_back(std::move(*h));
            }
        }
    }
    out.scalar_rows = out.scalars.size();
    out.histogram_rows = out.histograms.size();
    return out;
}

}  // namespace velmora
