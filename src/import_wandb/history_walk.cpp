/*
 * Reads the part files of a history for the conversions built on top. for_each_batch opens each
 * part in list order, decodes it batch by batch and hands each batch to a callback, stopping at
 * the first error. Within a batch, batch_rows derives the step and time of each row once, so that
 * the columns can share them, and parse_packed_histogram turns one struct cell into edges and
 * counts. count_scalar_cells takes its totals from the file metadata without decoding a batch.
 */
#include "import_wandb/history_walk.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <tuple>
#include <unordered_map>

#include <fmt/format.h>

#include "formats/parquet_schema.hpp"

namespace velmora {
namespace fs = std::filesystem;
using formats::Array;
using formats::TypeId;

namespace history {

namespace {
// Per thread, so a share set on one thread does not affect a walk running on another.
thread_local std::size_t read_share = formats::kDefaultPageShare;
}  // namespace

// outer_ takes the old value before the body overwrites it, so nested shares restore each other
// when they end in reverse order, on the thread that made them.
ReadShare::ReadShare(std::size_t bytes) : outer_(read_share) { read_share = bytes; }
ReadShare::~ReadShare() { read_share = outer_; }
std::size_t ReadShare::current() { return read_share; }

Error out_of_memory(const fs::path& file) {
    return Error::msg(
        fmt::format("Failed to read batch from {}: Out of memory while converting its rows", file.string()));
}

// With no batch at hand the last file stands in for the place of failure; an empty list gives an
// empty path.
Error out_of_memory(const std::vector<HistoryPart>& files) {
    return out_of_memory(files.empty() ? fs::path() : files.back().path);
}

// The same batch object is refilled on each turn, so the callback must not keep pointers into it
// after returning.
Status for_each_batch(const std::vector<HistoryPart>& files,
                      const std::function<Status(const formats::RecordBatch&, const fs::path&)>& on_batch,
                      BatchShape shape, const PartOpener& open) {
    // One batch and one pool of page buffers for the whole walk: a history is
    // many batches of the same shape, and fresh buffers for each would be
    // mapped and faulted in again every time.
    formats::ReadOptions options;
    options.buffers = std::make_shared<formats::DecodeBuffers>();
    options.batch_bytes = kHistoryBatchBytes;
    options.packed_nulls = shape == BatchShape::Packed;
    // Read once, on the calling thread: a ReadShare made inside the callback does not change a
    // walk already under way.
    options.page_share = ReadShare::current();
    formats::RecordBatch batch;
    for (const HistoryPart& part : files) {
        const fs::path& path = part.path;
        auto source = open(part);
        if (!source) return Error::msg(fmt::format("Failed to open {}: {}", path.string(), source.error().display()));
        auto file = formats::ParquetFile::open(*source);
        if (!file)
            return Error::msg(fmt::format("Failed to read parquet {}: {}", path.string(), file.error().display()));
        auto reader = (*file)->reader(options);
        if (!reader)
            return Error::msg(
                fmt::format("Failed to build reader for {}: {}", path.string(), reader.error().display()));
        for (;;) {
            auto more = (*reader)->next(batch);
            if (!more)
                return Error::msg(
                    fmt::format("Failed to read batch from {}: {}", path.string(), more.error().display()));
            if (!*more) break;
            // Only the callback runs inside the try; its bad_alloc becomes an error that names the
            // file, while a Status it returns is passed on unchanged.
            try {
                Status s = on_batch(batch, path);
                if (!s) return s;
            } catch (const std::bad_alloc&) {
                return out_of_memory(path);
            }
        }
    }
    return ok_status();
}

// The result keeps the order in which names first appear, with `index` mapping a name to its place
// in `out`. Files that cannot be opened or parsed are skipped, and cells in rows without a usable
// step are counted too, so the totals can differ from the points a walk delivers.
std::optional<std::vector<std::pair<std::string, std::uint64_t>>> count_scalar_cells(
    const std::vector<HistoryPart>& files, const PartOpener& open) {
    std::vector<std::pair<std::string, std::uint64_t>> out;
    std::unordered_map<std::string, size_t> index;
    for (const HistoryPart& part : files) {
        auto source = open(part);
        if (!source) continue;
        auto file = formats::ParquetFile::open(*source);
        if (!file) continue;
        const formats::FileMetaData& meta = (*file)->metadata();
        const std::vector<formats::Field>& fields = (*file)->schema();
        bool has_step = false;
        for (const formats::Field& f : fields) has_step = has_step || f.name == "_step";
        // A walk drops batches without `_step`, so counting such a file would only inflate the
        // totals.
        if (!has_step) continue;
        // A scalar column is a top-level leaf: its chunks' path is its name.
        std::map<std::string_view, const std::string*> scalar;
        for (const formats::Field& f : fields)
            if (column_kind(f) == ColumnKind::Scalar) scalar.emplace(f.name, &f.name);
        for (const formats::RowGroup& rg : meta.row_groups) {
            for (size_t leaf = 0; leaf < rg.columns.size(); ++leaf) {
                const formats::ColumnChunk& cc = rg.columns[leaf];
                const formats::ColumnDescriptor& column = (*file)->column(leaf);
                const auto found = scalar.find(column.name());
                // The depth test keeps out leaves nested in structs or lists, whatever their name.
                if (column.depth() != 1 || found == scalar.end()) continue;
                // One unknown null count voids the whole result, as a partial total would look
                // like a complete one.
                if (!cc.meta.null_count) return std::nullopt;
                const std::string& name = *found->second;
                auto [it, fresh] = index.try_emplace(name, out.size());
                if (fresh) out.emplace_back(name, 0);
                // num_values includes nulls: 1000 values with 40 nulls add 960. The clamp keeps an
                // inconsistent footer from wrapping to a huge unsigned count.
                out[it->second].second += std::uint64_t(std::max<std::int64_t>(cc.meta.num_values - *cc.meta.null_count, 0));
            }
        }
    }
    return out;
}

// `rows` is meant to be reused: each assign resizes and clears, so nothing of the previous batch
// shows through. On false it is left as it was. The timestamp pointer refers into `batch` and
// lasts no longer than its contents.
bool batch_rows(const formats::RecordBatch& batch, BatchRows& rows) {
    const Array* step = batch.column("_step");
    if (step == nullptr) return false;
    rows.timestamp = batch.column("_timestamp");
    size_t n = size_t(batch.num_rows);
    rows.step.assign(n, 0);
    rows.usable.assign(n, 0);
    rows.wall_ms.assign(n, 0);
    rows.seconds.assign(n, 0);
    rows.timed.assign(n, 0);
    for_each_numeric(*step, [&](std::int64_t r, double v) {
        // Truncation comes before the sign test: 3.7 gives step 3, -0.5 gives step 0 and stays
        // usable, -1 is dropped. Null steps are not visited and keep usable at 0.
        std::int64_t s = saturating_i64(v);
        if (s < 0) return;
        rows.step[size_t(r)] = s;
        rows.usable[size_t(r)] = 1;
    });
    if (rows.timestamp != nullptr)
        for_each_numeric(*rows.timestamp, [&](std::int64_t r, double t) {
            // 0.0625 s is 62.5 ms and is stored as 63. `timed` tells a real time of 0 from a
            // missing one.
            rows.wall_ms[size_t(r)] = wall_time_ms(t);
            rows.seconds[size_t(r)] = t;
            rows.timed[size_t(r)] = 1;
        });
    return true;
}

}  // namespace history

std::uint64_t saturating_u64(double v) {
    if (std::isnan(v) || v <= 0) return 0;
    // The bound is 2^64, the first double past the range; casting it or anything larger would be
    // undefined.
    if (v >= 18446744073709551616.0) return UINT64_MAX;
    return static_cast<std::uint64_t>(v);
}

namespace {

// One count element as a signed count: null, non-numeric and NaN give 0,
// integers are taken exactly (saturating), floats truncated.
std::int64_t count_element(const Array& items, std::int64_t k) {
    if (items.is_null(k)) return 0;
    switch (items.type.id) {
        case TypeId::Int8: return items.value<std::int8_t>(k);
        case TypeId::Int16: return items.value<std::int16_t>(k);
        case TypeId::Int32: return items.value<std::int32_t>(k);
        case TypeId::Int64: return items.value<std::int64_t>(k);
        case TypeId::UInt8: return items.value<std::uint8_t>(k);
        case TypeId::UInt16: return items.value<std::uint16_t>(k);
        case TypeId::UInt32: return items.value<std::uint32_t>(k);
        // A plain cast could turn a large count negative, which walk_points reports as an error,
        // so it is capped instead.
        case TypeId::UInt64: {
            std::uint64_t u = items.value<std::uint64_t>(k);
            return u > std::uint64_t(INT64_MAX) ? INT64_MAX : std::int64_t(u);
        }
        default: {
            auto v = items.numeric_as_f64(k);
            return v ? history::saturating_i64(*v) : 0;
        }
    }
}

constexpr std::uint64_t kMaxPackedBins = 512;

}  // namespace

// Accepts two layouts: `count` as a list holds the counts themselves, while a numeric `count`
// gives the number of bins and `values` holds the counts. Negative counts are passed on for the
// caller to judge.
std::optional<std::pair<std::vector<double>, std::vector<std::int64_t>>> parse_packed_histogram(const Array& column,
                                                                                               std::int64_t row) {
    size_t idx = 0;
    if (column.type.id != TypeId::Struct) return std::nullopt;
    const formats::Field* pb_field = formats::find_child(column.type, "packedBins", &idx);
    if (pb_field == nullptr || pb_field->type.id != TypeId::Struct || idx >= column.children.size())
        return std::nullopt;
    const Array& pb = column.children[idx];
    if (row < 0 || row >= pb.length || pb.is_null(row)) return std::nullopt;
    auto child = [&](std::string_view name) -> const Array* {
        size_t i = 0;
        if (!formats::find_child(pb.type, name, &i) || i >= pb.children.size()) return nullptr;
        return &pb.children[i];
    };
    const Array* min_a = child("min");
    const Array* size_a = child("size");
    if (!min_a || !size_a) return std::nullopt;
    auto min = min_a->numeric_as_f64(row);
    auto size = size_a->numeric_as_f64(row);
    // A width of zero or less would give edges that repeat or descend.
    if (!min || !size || *size <= 0) return std::nullopt;
    const Array* count_a = child("count");
    if (!count_a) return std::nullopt;

    const Array* items = nullptr;
    std::int64_t begin = 0, end = 0;
    if (count_a->type.id == TypeId::List) {
        if (count_a->is_null(row)) return std::nullopt;
        // The range indexes the child array shared by all rows, so a row's items start at `begin`,
        // not at 0.
        std::tie(begin, end) = count_a->list_range(row);
        std::uint64_t len = std::uint64_t(end - begin);
        // A list over the limit makes the cell unusable; it is not cut short.
        if (len < 1 || len > kMaxPackedBins) return std::nullopt;
        items = &count_a->children[0];
    } else {
        auto n_value = count_a->numeric_as_f64(row);
        if (!n_value) return std::nullopt;
        std::uint64_t n = saturating_u64(*n_value);
        if (n < 1 || n > kMaxPackedBins) return std::nullopt;
        const Array* values = child("values");
        if (!values || values->type.id != TypeId::List || values->is_null(row)) return std::nullopt;
        std::tie(begin, end) = values->list_range(row);
        // The shorter of the two wins: n = 64 with 30 listed values gives 30 bins, and n = 30 with
        // 64 values reads the first 30.
        end = begin + std::int64_t(std::min<std::uint64_t>(n, std::uint64_t(end - begin)));
        items = &values->children[0];
    }
    std::vector<std::int64_t> counts;
    counts.reserve(size_t(end - begin));
    for (std::int64_t k = begin; k < end; ++k) counts.push_back(count_element(*items, k));
    std::vector<double> edges;
    edges.reserve(counts.size() + 1);
    // One edge more than counts: min -1, size 0.5 and three counts give -1, -0.5, 0, 0.5.
    // Multiplying from min avoids the rounding error that repeated addition would pile up.
    for (size_t i = 0; i <= counts.size(); ++i) edges.push_back(*min + double(i) * *size);
    return std::make_pair(std::move(edges), std::move(counts));
}

}  // namespace velmora
