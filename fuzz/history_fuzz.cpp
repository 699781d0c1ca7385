// Feeds an arbitrary file to every reader of W&B history: the three point
// forms, the media and audio walks and the column counts. Malformed files
// must give errors, never a crash; the forms must agree with each other.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>

#include "files/held_folder.hpp"
#include "fuzz_temp_file.hpp"
#include "import_wandb/audio.hpp"
#include "import_wandb/converter.hpp"
#include "import_wandb/history_tsv.hpp"
#include "import_wandb/media.hpp"

using namespace velmora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::filesystem::path dir = [] {
        auto d = fuzzing::scratch_path("history");
        std::filesystem::create_directories(d / "media" / "audio");
        return d;
    }();
    const std::filesystem::path file = dir / "history_0.parquet";
    fuzzing::write_scratch(file, data, size);
    // The part as a scan hands it on: its folder held, the file it found.
    static const HeldFolder folder = *HeldFolder::open(dir);
    auto st = folder.stat(file.filename());
    if (!st) std::abort();
    const std::vector<HistoryPart> files{HistoryPart{file, folder, file.filename(), file_identity(*st)}};

    auto points = read_history_points("run", files);
    auto tsv = convert_history_to_tsv("run", files);
    auto tables = convert_history_to_parquet("run", files);
    if (points.ok() != tsv.ok() || points.ok() != tables.ok()) std::abort();
    if (points.ok()) {
        if (points->scalar_rows != tsv->scalar_rows || points->max_step != tsv->max_step) std::abort();
        if (points->histogram_rows != tables->histogram_rows || points->scalar_rows != tables->scalar_rows) std::abort();
        if (split_text_by_lines(tsv->scalar_tsv, 1).size() != tsv->scalar_rows) std::abort();
    }
    (void)extract_media_entries(files);
    (void)extract_audio_entries(files, folder);
    (void)classify_history_columns(files);
    return 0;
}
