#pragma once
// The audio files a run's history logs: struct values with a `path` to the
// file and its `sampleRate`, located in the exported run folder.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "files/held_folder.hpp"
#include "basics/result.hpp"
#include "import_wandb/history_part.hpp"

namespace velmora {

// One audio file as one history row references it.
struct AudioEntry {
    std::string history_key;
    std::string caption;  // empty when the row has none
    std::filesystem::path path;
    std::optional<std::uint32_t> sample_rate;
    std::int64_t step = 0;  // may be negative; the upload refuses it
    double timestamp = 0.0;
    // Where it is read from: `relative` below the held run folder.
    HeldFolder folder;
    std::filesystem::path relative;
};

Result<std::vector<AudioEntry>> extract_audio_entries(const std::vector<HistoryPart>& history_files,
                                                      const HeldFolder& run);

}  // namespace velmora
