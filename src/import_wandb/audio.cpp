#include "import_wandb/audio.hpp"

#include <cmath>

#include "common/text.hpp"
#include "import_wandb/media.hpp"
#include "import_wandb/media_walk.hpp"

namespace velmora {
namespace fs = std::filesystem;

namespace {

std::optional<std::uint32_t> sample_rate_of(const formats::Array& column, std::int64_t row) {
    const formats::Array* rate = history::struct_child(column, "sampleRate");
    if (rate == nullptr || rate->is_null(row)) return std::nullopt;
    double v;
    if (rate->type.id == formats::TypeId::Float64) v = rate->value<double>(row);
    else if (rate->type.id == formats::TypeId::Int64) v = double(rate->value<std::int64_t>(row));
    else return std::nullopt;
    if (!std::isfinite(v) || !(v > 0) || v > 4294967295.0) return std::nullopt;
    return static_cast<std::uint32_t>(v);
}

// The audio file of a history path: the path itself inside the run folder,
// else media/audio/<its file name>. Only a file whose real path stays in the
// run folder counts.
std::optional<fs::path> locate(const fs::path& run_dir, std::string_view text) {
    fs::path p{std::string(text)};
    if (!is_contained_relative_path(p)) return std::nullopt;
    std::error_code ec;
    fs::path candidate = run_dir / p;
    if (!fs::exists(candidate, ec)) {
        candidate = run_dir / "media" / "audio" / utf8_lossy(p.filename().native());
        if (!fs::exists(candidate, ec)) return std::nullopt;
    }
    if (!real_path_inside(candidate, run_dir)) return std::nullopt;
    return candidate;
}

}  // namespace

Result<std::vector<AudioEntry>> extract_audio_entries(const std::vector<fs::path>& history_files, const fs::path& run_dir) {
    std::vector<AudioEntry> out;
    Status s = history::walk_media(history_files, history::is_audio_column, [&](const history::MediaRow& r) {
        auto path = locate(run_dir, r.path);
        if (!path) return;
        AudioEntry e;
        e.history_key = r.field.name;
        e.caption = r.caption ? std::string(*r.caption) : std::string();
        e.path = std::move(*path);
        e.sample_rate = sample_rate_of(r.column, r.row);
        e.step = r.step;
        e.timestamp = r.timestamp;
        out.push_back(std::move(e));
    });
    if (!s) return std::move(s).take_error();
    return out;
}

}  // namespace velmora
