#pragma once
// The download engine of W&B files: URL classes and redaction, the two
// transfers (to a file, to memory) with their retry rule, the loop that
// renews expired presigned URLs, and the keys that name history segments
// independently of their signatures.

#include <sys/types.h>

#include <utility>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "async/clock.hpp"
#include "files/held_folder.hpp"
#include "net/http_client.hpp"
#include "json/json_write.hpp"
#include "basics/result.hpp"
#include "export_wandb/client.hpp"
#include "export_wandb/wandb_records.hpp"

namespace velmora {

// ---- URL classes -----------------------------------------------------------

inline constexpr std::string_view GCS_API_HOST = "storage.googleapis.com";
inline constexpr std::string_view GCS_DOWNLOAD_HOST = "storage.cloud.google.com";
inline constexpr std::string_view S3_GLOBAL_HOST = "s3.amazonaws.com";
inline constexpr std::string_view R2_STORAGE_DOMAIN = "r2.cloudflarestorage.com";
inline constexpr std::string_view AWS_DOMAIN_SUFFIX = ".amazonaws.com";

// A URL that W&B named, as it is shown, logged or stored: without its user
// part (redact_url_credentials), with its query replaced by
// "?<redacted_query>" (fragment kept), and taken through
// redact_outside_text (its path may quote a credential).
std::string redact_url_query(std::string_view url);
bool is_presigned_url(std::string_view url);
// "wandb_api", "gcs", "s3", "r2" or "unknown".
std::string storage_provider_of_url(std::string_view url);
// url, urlKind, storageProvider, then host and path when there are any.
Json download_url_diagnostic_fields(std::string_view url);
void emit_download_diagnostic(const WandbClient& client, std::string_view level, std::string_view message,
                              Json fields);

// ---- transfers -------------------------------------------------------------

// What a file's listing says of its length: the listed size (0: none,
// which is also how W&B lists one it cannot read), and whether the file may
// have grown since it was listed (its run was still running).
struct ListedSize {
    std::uint64_t bytes = 0;
    bool may_grow = false;
};

// The listing of `file`, a file of a run in the state `run_state`.
ListedSize listed_size_of(const WandbFile& file, std::string_view run_state);

// To the file `relative` below a held folder (an export's run folder, an
// import job's temporary folder): each missing folder part is made, none
// is reached through a link, and a link at one is refused, naming it. The
// file is made with `mode` (before the umask). A body shorter than the
// listed size is a read error of that attempt, and nothing of it is kept;
// so is one longer than its bound: the listed size of a file that cannot
// have grown, else the reply's Content-Length (with neither, none). No
// total time-out: the client's rate floor bounds the body instead.
boost::asio::awaitable<DownloadResult<std::uint64_t>> stream_wandb_file_to_path(WandbClient client, std::string url,
                                                                                HeldFolder folder,
                                                                                std::filesystem::path relative,
                                                                                mode_t mode = 0666,
                                                                                ListedSize listed = {});
// Into memory, within the client's 60 s total time-out; `listed` as above.
boost::asio::awaitable<DownloadResult<std::string>> download_wandb_file_bytes(WandbClient client, std::string url,
                                                                            ListedSize listed = {});

// Reports a 401, 403 or 404 to the diagnostics sink.
void classify_download_failure(const WandbClient& client, std::string_view operation, std::string_view url,
                               int status, const HttpResponse& response);

// ---- presigned URL refresh -------------------------------------------------

// What a refresh step gives: a file record, or a history segment's new URL.
using RefreshedSource = std::variant<WandbFile, std::string>;

template <class T>
using TransferStep = std::function<boost::asio::awaitable<DownloadResult<T>>(std::string url)>;
using RefreshStep = std::function<boost::asio::awaitable<Result<RefreshedSource>>()>;

inline constexpr int max_identical_presigned_url_reuses = 4;

// The URL of a refreshed record to try next, skipping `avoided_url`.
std::string select_download_url(const WandbFile& file, const std::optional<std::string>& avoided_url,
                                const std::string& current_url);

std::string refreshed_url_failure_error(std::string_view url, const std::optional<std::string>& earlier_url);

// Fetches through `transfer`, renewing expired presigned URLs and recovering
// from a 404 of a file URL through `refresh`. `context` holds the members
// every diagnostic of the call ends with. Made for T = std::uint64_t (to a
// file) and T = std::string (bytes).
template <class T>
boost::asio::awaitable<Result<T>> download_with_url_refresh(WandbClient client, std::string url,
                                                            TransferStep<T> transfer, RefreshStep refresh,
                                                            std::optional<WandbFile> file, Json context);

// The diagnostic context of a run file: entity, project, runName, fileName.
Json file_download_context(std::string_view entity, std::string_view project, std::string_view run_name,
                           std::string_view file_name);

// The URL a download of `file` starts from: `url`, else `directUrl`.
std::string initial_download_url(const WandbFile& file);

// ---- history segment keys --------------------------------------------------

// "bucket/object" of a segment URL, whatever its signature.
Result<std::string> parse_wandb_parquet_url(std::string_view url);

Status check_parquet_manifest_unchanged(const std::vector<std::string>& first,
                                        const std::vector<std::string>& refreshed, std::string_view project,
                                        std::string_view run_name);

}  // namespace velmora
