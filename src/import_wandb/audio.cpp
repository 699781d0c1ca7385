/*
 * Walks the media rows of a run's history and turns those whose file can be found below the held
 * run folder into entries for the upload. Each row's path goes through locate, which also tries
 * the media folder, and a row without a usable file is dropped without an error. A failure of the
 * walk itself discards what was gathered.
 */
#include "import_wandb/audio.hpp"

#include <cerrno>
#include <cmath>

#include "files/held_folder.hpp"
#include "basics/text.hpp"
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
    // The cast is undefined for NaN or a value past 32 bits, so those give no rate; a fraction is
    // cut, 44100.7 becoming 44100.
    if (!std::isfinite(v) || !(v > 0) || v > 4294967295.0) return std::nullopt;
    return static_cast<std::uint32_t>(v);
}

// The audio file of a history path, below the run folder: the path itself,
// else media/audio/<its file name> when nothing is there. Only a file that
// stays in the run folder counts; its reading checks that again.
std::optional<fs::path> locate(const HeldFolder& run, std::string_view text) {
    fs::path p{std::string(text)};
    if (!is_contained_relative_path(p)) return std::nullopt;
    auto found = run.stat(p, Open::LinksInside);
    if (found) return p;
    const auto code = found.error().os_code();
    // Only a missing file leads to the second place; another failure, or one without a system
    // code, ends the search.
    if (!code || *code != ENOENT) return std::nullopt;
    fs::path moved = fs::path("media") / "audio" / utf8_lossy(p.filename().native());
    if (!run.stat(moved, Open::LinksInside)) return std::nullopt;
    return moved;
}

}  // namespace

Result<std::vector<AudioEntry>> extract_audio_entries(const std::vector<HistoryPart>& history_files, const HeldFolder& run) {
    std::vector<AudioEntry> out;
    Status s = history::walk_media(history_files, history::is_audio_column, [&](const history::MediaRow& r) {
        auto relative = locate(run, r.path);
        if (!relative) return;
        AudioEntry e;
        e.history_key = r.field.name;
        e.caption = r.caption ? std::string(*r.caption) : std::string();
        // The full path is built before `relative` is moved from below.
        e.path = run / *relative;
        e.folder = run;
        e.relative = std::move(*relative);
        e.sample_rate = sample_rate_of(r.column, r.row);
        e.step = r.step;
        e.timestamp = r.timestamp;
        out.push_back(std::move(e));
    });
    if (!s) return std::move(s).take_error();
    return out;
}

}  // namespace velmora
