#pragma once
// A run's media: the references its history makes to media files (the
// latest one per path), and the media files its manifest lists, joined into
// MediaEntry values for upload.
//
// The export folder may come from anyone: a file is reached from its held
// run folder, through links only while they stay inside it, both when it
// is listed and when it is read.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "files/held_folder.hpp"
#include "json/json_write.hpp"
#include "basics/result.hpp"
#include "import_wandb/history_part.hpp"
#include "import_wandb/history_rows.hpp"
#include "import_wandb/scanner.hpp"
#include "formats/parquet_reader.hpp"

namespace velmora {

// The latest history reference of one media file.
struct MediaRef {
    std::string history_key;
    std::optional<std::string> caption;
    std::int64_t step = 0;
    double timestamp = 0.0;
};

// Media path as written in the history -> its reference of the largest step.
using MediaRefIndex = std::unordered_map<std::string, MediaRef>;

// One media file of a run.
struct MediaEntry {
    std::string kind;  // "audio" or "image"
    std::string key;
    std::filesystem::path path;
    std::optional<std::int64_t> step;
    std::optional<std::string> caption;
    // Where it is read from: `relative` below the held run folder.
    HeldFolder folder;
    std::filesystem::path relative;
};

struct HistoryColumnCounts {
    std::uint64_t scalar_rows = 0;
    std::uint64_t histogram_rows = 0;
    std::uint64_t audio_columns = 0;
};

Result<MediaRefIndex> extract_media_entries(const std::vector<HistoryPart>& history_files);
// The media references of one history part the caller holds open (the
// import job's download); `shown` names it in errors.
Result<MediaRefIndex> extract_job_media_entries(const std::filesystem::path& shown,
                                                std::shared_ptr<formats::ByteSource> source);
// The media a page of W&B history rows (each read in place) refers to.
MediaRefIndex index_media_captions(const HistoryRows& rows);

// The manifest's media paths that lie in the run folder, as entries.
std::vector<MediaEntry> classify_manifest_media(const HeldFolder& run,
                                                const std::vector<std::string>& media_paths,
                                                const MediaRefIndex& index, const ScanSkipped& skipped = {});
std::vector<MediaEntry> apply_media_ref_index(std::vector<MediaEntry> entries, const std::filesystem::path& run_dir,
                                              const MediaRefIndex& index);

Result<HistoryColumnCounts> classify_history_columns(const std::vector<HistoryPart>& history_files);

// A relative path that cannot leave its base: no root, drive or "..".
bool is_contained_relative_path(const std::filesystem::path& p);

}  // namespace velmora
