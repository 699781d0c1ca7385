#pragma once
// The history reading rules shared by every form of the conversion: part
// files in order, batches in order; a batch without `_step` contributes
// nothing; bookkeeping columns are never metrics; a column's kind follows
// from its type alone; a row's step and wall time follow the saturating
// conversions below.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <filesystem>
#include <functional>
#include <memory>
#include <limits>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "basics/result.hpp"
#include "formats/arrow_array.hpp"
#include "formats/parquet_reader.hpp"
#include "import_wandb/history_part.hpp"

namespace velmora {

// A count read as a double, truncated toward zero: NaN and negatives give 0,
// what is past the largest unsigned value gives that value.
std::uint64_t saturating_u64(double v);

// One W&B packed-histogram cell: bin edges and (signed) counts, or nothing
// when the cell is not a usable histogram.
std::optional<std::pair<std::vector<double>, std::vector<std::int64_t>>> parse_packed_histogram(
    const formats::Array& column, std::int64_t row);

}  // namespace velmora

namespace velmora::history {

inline bool is_bookkeeping(std::string_view name) {
    return name == "_step" || name == "_timestamp" || name == "_runtime";
}

enum class ColumnKind { Ignored, Scalar, Histogram };

inline ColumnKind column_kind(const formats::Field& f) {
    if (is_bookkeeping(f.name)) return ColumnKind::Ignored;
    if (f.type.id == formats::TypeId::Struct)
        return formats::find_child(f.type, "packedBins") ? ColumnKind::Histogram : ColumnKind::Ignored;
    return f.type.is_numeric() ? ColumnKind::Scalar : ColumnKind::Ignored;
}

// Truncation toward zero with saturation; NaN gives 0.
inline std::int64_t saturating_i64(double v) {
    if (std::isnan(v)) return 0;
    if (v >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    if (v < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(v);
}

// Seconds to milliseconds, halves away from zero.
inline std::int64_t wall_time_ms(double seconds) { return saturating_i64(std::round(seconds * 1000.0)); }

// How a walk wants its batches.
enum class BatchShape {
    Dense,   // every column one slot per row
    Packed,  // numeric columns with nulls as packed arrays (read with for_each_numeric)
};

// Decoded bytes a history batch aims at: a history of thousands of columns
// reads a few thousand rows at a time, a narrow one the reader's most.
inline constexpr std::size_t kHistoryBatchBytes = std::size_t(16) << 20;

// The memory a read of history may hold in pages between its batches (see
// formats::ReadOptions::page_share): a conversion that holds its share of
// the import's history memory reads within that share, on the thread it
// runs on, while this lives; other reads get the reader's own.
class ReadShare {
public:
    explicit ReadShare(std::size_t bytes);
    ~ReadShare();
    ReadShare(const ReadShare&) = delete;
    ReadShare& operator=(const ReadShare&) = delete;
    static std::size_t current();

private:
    std::size_t outer_;
};

// Opens a part file as the scan found it: open_history_part, unless the
// caller holds the file open already (the import job's downloads, read
// through their descriptor; their part is only a name for messages).
using PartOpener = std::function<Result<std::shared_ptr<formats::ByteSource>>(const HistoryPart&)>;

// The opener of a walk over one part the caller holds open.
inline PartOpener held_part(std::shared_ptr<formats::ByteSource> source) {
    return [source = std::move(source)](const HistoryPart&) -> Result<std::shared_ptr<formats::ByteSource>> {
        return source;
    };
}

// Calls `on_batch(batch, path)` for every record batch of every part file,
// with the reading errors every form of the conversion reports. Running out
// of memory on a batch is reported as an error naming its file.
Status for_each_batch(const std::vector<HistoryPart>& files,
                      const std::function<Status(const formats::RecordBatch&, const std::filesystem::path&)>& on_batch,
                      BatchShape shape = BatchShape::Dense, const PartOpener& open = open_history_part);

// The error of a conversion that ran out of memory outside a batch.
Error out_of_memory(const std::vector<HistoryPart>& files);

// Scalar cells that hold a value, per scalar column (by name), over the
// parts with a `_step` column, as the footers tell; nothing when a footer
// does not say how many nulls a column holds. For sizing output ahead.
std::optional<std::vector<std::pair<std::string, std::uint64_t>>> count_scalar_cells(
    const std::vector<HistoryPart>& files, const PartOpener& open = open_history_part);

// Calls f(row, value) for each non-null cell of a numeric column (packed or
// not), with the type switch taken once per column rather than per cell.
template <class F>
void for_each_numeric(const formats::Array& a, F&& f) {
    using formats::TypeId;
    auto loop = [&](auto tag, auto convert) {
        using T = decltype(tag);
        const T* v = reinterpret_cast<const T*>(a.values.data());
        const std::int64_t n = a.length;
        if (a.validity.empty()) {
            for (std::int64_t i = 0; i < n; ++i) f(i, convert(v[i]));
        } else if (a.packed) {
            // Mostly nulls, often: eight rows at a time while none is valid.
            const std::uint8_t* valid = a.validity.data();
            std::int64_t k = 0;
            for (std::int64_t i = 0; i < n;) {
                if (i + 8 <= n) {
                    std::uint64_t w;
                    std::memcpy(&w, valid + i, 8);
                    if (w == 0) {
                        i += 8;
                        continue;
                    }
                }
                if (valid[i]) f(i, convert(v[k++]));
                ++i;
            }
        } else {
            for (std::int64_t i = 0; i < n; ++i)
                if (a.validity[size_t(i)]) f(i, convert(v[i]));
        }
    };
    auto widen = [](auto x) { return static_cast<double>(x); };
    switch (a.type.id) {
        case TypeId::Int8: loop(std::int8_t{}, widen); break;
        case TypeId::Int16: loop(std::int16_t{}, widen); break;
        case TypeId::Int32: loop(std::int32_t{}, widen); break;
        case TypeId::Int64: loop(std::int64_t{}, widen); break;
        case TypeId::UInt8: loop(std::uint8_t{}, widen); break;
        case TypeId::UInt16: loop(std::uint16_t{}, widen); break;
        case TypeId::UInt32: loop(std::uint32_t{}, widen); break;
        case TypeId::UInt64: loop(std::uint64_t{}, widen); break;
        case TypeId::Float32: loop(float{}, widen); break;
        case TypeId::Float64: loop(double{}, widen); break;
        case TypeId::Float16:
            loop(std::uint16_t{}, [](std::uint16_t bits) { return formats::half_to_double(bits); });
            break;
        default: break;
    }
}

// The per-row facts of one batch that every column shares.
struct BatchRows {
    const formats::Array* timestamp = nullptr;  // may be absent
    std::vector<std::int64_t> step;             // valid where usable[row]
    std::vector<std::uint8_t> usable;           // has a step that is not negative
    std::vector<std::int64_t> wall_ms;
    std::vector<double> seconds;                // the numeric `_timestamp`, where timed[row]
    std::vector<std::uint8_t> timed;
};

// Fills `rows` for a batch; false when the batch has no `_step`.
bool batch_rows(const formats::RecordBatch& batch, BatchRows& rows);

// Receives the points of a walk. Histogram counts arrive already checked.
//   void column(const formats::Field&, ColumnKind)
//   void scalar(const std::string& metric, std::int64_t row, std::int64_t step, double value, std::int64_t wall_ms)
//   void histogram(const std::string& metric, std::int64_t row, std::int64_t step,
//                  std::vector<double>&& edges, std::vector<std::uint64_t>&& counts, std::int64_t wall_ms)
//   void batch(const formats::RecordBatch&, const BatchRows&)   (before its columns)
//   Status written()   (optional: checked after each batch; a failure, of
//                             a sink that writes as it goes, ends the walk)
template <class Sink>
Status walk_points(const std::vector<HistoryPart>& files, Sink& sink, std::int64_t& max_step,
                   const PartOpener& open = open_history_part) {
    BatchRows rows;
    return for_each_batch(files, [&](const formats::RecordBatch& batch, const std::filesystem::path&) -> Status {
        if (!batch_rows(batch, rows)) return ok_status();
        sink.batch(batch, rows);
        for (size_t c = 0; c < batch.schema.size(); ++c) {
            const formats::Field& field = batch.schema[c];
            ColumnKind kind = column_kind(field);
            if (kind == ColumnKind::Ignored) continue;
            sink.column(field, kind);
            const formats::Array& col = batch.columns[c];
            if (kind == ColumnKind::Scalar) {
                for_each_numeric(col, [&](std::int64_t r, double v) {
                    if (!rows.usable[size_t(r)]) return;
                    std::int64_t step = rows.step[size_t(r)];
                    if (step > max_step) max_step = step;
                    sink.scalar(field.name, r, step, v, rows.wall_ms[size_t(r)]);
                });
                continue;
            }
            for (std::int64_t r = 0; r < col.length; ++r) {
                if (col.is_null(r) || !rows.usable[size_t(r)]) continue;
                std::int64_t step = rows.step[size_t(r)];
                if (step > max_step) max_step = step;
                auto hist = parse_packed_histogram(col, r);
                if (!hist) continue;
                std::vector<std::uint64_t> counts;
                counts.reserve(hist->second.size());
                for (std::int64_t n : hist->second) {
                    if (n < 0)
                        return Error::msg(fmt::format("Histogram column {} contained a negative count", field.name));
                    counts.push_back(static_cast<std::uint64_t>(n));
                }
                sink.histogram(field.name, r, step, std::move(hist->first), std::move(counts),
                               rows.wall_ms[size_t(r)]);
            }
        }
        if constexpr (requires { sink.written(); }) return sink.written();
        return ok_status();
    }, BatchShape::Packed, open);
}

}  // namespace velmora::history
