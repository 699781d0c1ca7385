/*
 * Turns columnar batches into one callback per usable row. A column or row that lacks what is
 * needed is skipped without an error, and the per-batch function always returns ok, so a failure
 * can only come from for_each_batch itself. The predicates at the end fit the `keep` argument of
 * walk_media; a column that passes is_audio_column passes is_media_column too.
 */
#pragma once
// The walk over a run's history that finds media references: struct columns
// chosen by their child names, one reference per row with a step, a path and
// maybe a caption.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "formats/arrow_array.hpp"
#include "import_wandb/history_walk.hpp"

namespace velmora::history {

// Holds references and views, not copies: `field` and `column` refer into the batch being walked,
// so a callback copies what it wants to keep.
struct MediaRow {
    const formats::Field& field;
    const formats::Array& column;
    std::int64_t row;
    std::int64_t step;
    double timestamp;
    std::string_view path;
    std::optional<std::string_view> caption;
};

inline const formats::Array* struct_child(const formats::Array& s, std::string_view name) {
    size_t i = 0;
    // The index comes from the type's child list, so it is checked against the arrays really
    // present before use.
    if (!formats::find_child(s.type, name, &i) || i >= s.children.size()) return nullptr;
    return &s.children[i];
}

// keep(type) chooses the struct columns; on_row(MediaRow) gets each usable row.
template <class Keep, class OnRow>
Status walk_media(const std::vector<HistoryPart>& files, Keep&& keep, OnRow&& on_row,
                  const PartOpener& open = open_history_part) {
    using formats::TypeId;
    return for_each_batch(files, [&](const formats::RecordBatch& batch, const std::filesystem::path&) -> Status {
        const formats::Array* step_col = batch.column("_step");
        // Without `_step` no row can be placed, so the batch is passed over and the walk goes on.
        if (step_col == nullptr) return ok_status();
        const formats::Array* ts_col = batch.column("_timestamp");
        for (size_t c = 0; c < batch.schema.size(); ++c) {
            const formats::Field& field = batch.schema[c];
            if (field.type.id != TypeId::Struct || !keep(field.type)) continue;
            const formats::Array& col = batch.columns[c];
            // The declared field chose the column, but struct_child reads the array's own type, so
            // that has to be a struct as well.
            if (col.type.id != TypeId::Struct) continue;
            const formats::Array* path_col = struct_child(col, "path");
            const formats::Array* caption_col = struct_child(col, "caption");
            if (path_col == nullptr || path_col->type.id != TypeId::Utf8) continue;
            for (std::int64_t r = 0; r < col.length; ++r) {
                // In Arrow a null struct row may still hold child values, so the struct's own
                // validity is tested too.
                if (col.is_null(r) || step_col->is_null(r)) continue;
                std::int64_t step;
                if (step_col->type.id == TypeId::Int64) step = step_col->value<std::int64_t>(r);
                else if (step_col->type.id == TypeId::Float64) step = saturating_i64(step_col->value<double>(r));
                else continue;
                // 0.0 also stands for a timestamp that is missing, null or of another type.
                double ts = 0.0;
                if (ts_col != nullptr && ts_col->is_valid(r)) {
                    if (ts_col->type.id == TypeId::Float64) ts = ts_col->value<double>(r);
                    else if (ts_col->type.id == TypeId::Int64) ts = double(ts_col->value<std::int64_t>(r));
                }
                if (path_col->is_null(r)) continue;
                std::optional<std::string_view> caption;
                if (caption_col != nullptr && caption_col->type.id == TypeId::Utf8 && caption_col->is_valid(r))
                    caption = caption_col->bytes(r);
                // The return value of on_row is not looked at, so a callback cannot stop the walk
                // by it.
                on_row(MediaRow{field, col, r, step, ts, path_col->bytes(r), caption});
            }
        }
        return ok_status();
    }, BatchShape::Dense, open);
}

inline bool has_child(const formats::DataType& t, std::string_view name) {
    return formats::find_child(t, name) != nullptr;
}

inline bool is_audio_column(const formats::DataType& t) { return has_child(t, "path") && has_child(t, "sampleRate"); }

inline bool is_media_column(const formats::DataType& t) {
    return has_child(t, "path") && (has_child(t, "sampleRate") || has_child(t, "width") || has_child(t, "_type"));
}

}  // namespace velmora::history
