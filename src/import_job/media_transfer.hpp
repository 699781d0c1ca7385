#pragma once
// One media file of a W&B run moved into the platform: downloaded into the
// job's temporary folder (renewing expired URLs on the way), probed for its
// content type and properties from its first 64 KiB, uploaded through the
// ingest service's media upload, and timed stage by stage. Also the small
// rules the media stage shares: the media type of a path, the default
// storage key and the temporary file of a transfer.

#include <utility>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "cloud/ingest_client.hpp"
#include "cloud/media_upload.hpp"
#include "basics/result.hpp"
#include "export_wandb/client.hpp"
#include "export_wandb/wandb_records.hpp"
#include "import_job/job_temp_dir.hpp"
#include "import_wandb/media.hpp"

namespace velmora {

// What a run's history says about one media file: `history_key` (the key
// the file is registered under), caption and step. Per path, the entry of
// the greatest step.
using HistoryMediaEntry = MediaRef;
using HistoryMediaIndex = MediaRefIndex;

// Nothing larger is ever staged: the job's whole staged-media budget.
inline constexpr std::uint64_t kMaxStagedMediaBytes = 2147483648ull;

// The outcome of one transfer; durations in whole milliseconds.
struct MediaUploadTiming {
    // The service's own timings from the register reply; each absent when
    // its header is missing or not a number.
    MediaRegisterTimings register_timings;
    std::uint64_t download_ms = 0;
    std::uint64_t probe_ms = 0;
    std::uint64_t presign_ms = 0;
    std::uint64_t put_ms = 0;
    std::uint64_t register_ms = 0;
    std::uint64_t total_ms = 0;
    std::string file_name;
    // Set only when the file was not transferred: its type is not supported.
    std::optional<std::string> skip_warning;
    std::string media_type;
    std::uint64_t size_bytes = 0;
};

// "audio", "video", "image" or "unknown", by folder and extension of an
// ASCII lower-case copy of the path.
std::string infer_media_type(std::string_view path);

// The file name less the first of "media/images/", "media/audio/",
// "media/video/", "media/" it starts with.
std::string default_media_storage_key(std::string_view file_name);

// "velmora-wandb-{external_id}-media-{index}-{last component}"; the last
// component is "media.bin" when the name has none (or it is not UTF-8).
std::string temp_media_file_name(std::string_view external_id, std::uint64_t index, std::string_view file_name);

// Owns one file of the job's temporary folder: destroying it removes the
// file (a file already gone is fine; another failure is a warning).
class TempMediaFile {
public:
    TempMediaFile(JobTempDirHandle dir, std::filesystem::path name) : dir_(std::move(dir)), name_(std::move(name)) {}
    TempMediaFile(TempMediaFile&& other) noexcept = default;
    TempMediaFile& operator=(TempMediaFile&&) = delete;
    TempMediaFile(const TempMediaFile&) = delete;
    TempMediaFile& operator=(const TempMediaFile&) = delete;
    ~TempMediaFile();
    const JobTempDirHandle& dir() const { return dir_; }
    // Its name in the folder.
    const std::filesystem::path& name() const { return name_; }

private:
    JobTempDirHandle dir_;
    std::filesystem::path name_;
};

// Creates the temporary file of a transfer (temp_media_file_name), empty,
// in the job's folder.
Result<TempMediaFile> create_temp_media_file(JobTempDirHandle dir, std::string_view external_id, std::uint64_t index,
                                             std::string_view file_name);

// The refresh step of a media download: the file looked up again by name.
boost::asio::awaitable<Result<WandbFile>> refresh_media_download_url(WandbClient wandb, std::string entity,
                                                                     std::string project, std::string run_name,
                                                                     WandbFile file);

struct MediaTransferRequest {
    WandbFile file;
    WandbClient wandb;
    std::string entity;
    std::string project;
    std::string run_name;
    // The job's folder and the file in it the download goes to.
    JobTempDirHandle temp_dir;
    std::filesystem::path temp_name;
    std::optional<HistoryMediaEntry> history_entry;
    // The file's 0-based place in the run's media list: its step when the
    // history never names it.
    std::uint64_t index = 0;
    IngestClient ingest;
    // The imported run's id: the upload's run id.
    std::string external_id;
    // The run's state in its listing.
    std::string run_state;
};

// A skip record for unsupported types (nothing touched), the timing of a
// finished upload, or the failure text. A download larger than 2 GiB fails.
boost::asio::awaitable<Result<MediaUploadTiming>> transfer_wandb_media_file(MediaTransferRequest request);

// Whole milliseconds of a duration; a + b saturating.
std::uint64_t whole_ms(std::chrono::steady_clock::duration d);
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b);

}  // namespace velmora
