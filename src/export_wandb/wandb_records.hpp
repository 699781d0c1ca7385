#pragma once
// The records the W&B client reads from W&B's answers, and the error and
// diagnostic values of its file transfers.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "json/json_write.hpp"

namespace velmora {

inline constexpr std::string_view kWandbLog = "velmora::export_wandb";

// One W&B run of the Runs listing, with the values derived from its history
// tail and its first file names.
struct WandbRun {
    std::string id;           // GraphQL node id
    std::string name;         // W&B run id: folder, checkpoint key, filter
    std::string displayName;
    std::string state = "unknown";
    std::string createdAt;
    std::optional<std::string> heartbeatAt;
    std::optional<std::string> group;
    std::optional<std::string> jobType;
    std::optional<std::string> notes;
    std::vector<std::string> tags;
    // The JSON texts W&B sent for `config` and `summaryMetrics`, whole and
    // as sent; "{}" for one that was no string or no JSON.
    std::string config = "{}";
    std::string summary = "{}";
    std::uint64_t historyLineCount = 0;
    std::optional<std::uint64_t> history_tail_step;
    std::optional<std::uint64_t> fileCount;
    std::string media_status = "absent";  // "present", "unknown" or "absent"
    std::vector<std::string> media_kinds;  // "audio", "video", "image", "unknown"
};

// One page of the Runs listing.
struct WandbRunsPage {
    std::vector<WandbRun> runs;
    std::optional<std::string> next_cursor;
};

// One file of a run and where it can be fetched.
struct WandbFile {
    std::string name;
    std::string url;        // authenticated W&B URL (may be empty)
    std::string directUrl;  // presigned storage URL (may be empty)
    std::uint64_t sizeBytes = 0;

    bool operator==(const WandbFile&) const = default;
};

// The failure of one file transfer. Its text never shows a URL's query.
struct DownloadError {
    enum class Kind { PresignedUrlExpired, HttpStatus, Other };

    Kind kind = Kind::Other;
    std::string url;           // as given; redacted when shown
    std::uint16_t status = 0;  // HttpStatus only
    std::string message;       // Other only

    static DownloadError expired(std::string url) { return {Kind::PresignedUrlExpired, std::move(url), 0, {}}; }
    static DownloadError http_status(std::string url, std::uint16_t status) {
        return {Kind::HttpStatus, std::move(url), status, {}};
    }
    static DownloadError other(std::string message) { return {Kind::Other, {}, 0, std::move(message)}; }

    bool is_404() const { return kind == Kind::HttpStatus && status == 404; }
    std::string display() const;
};

// A transfer's value or its DownloadError.
template <class T>
class DownloadResult {
public:
    DownloadResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    DownloadResult(DownloadError error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    T& value() { return std::get<0>(v_); }
    const DownloadError& error() const { return std::get<1>(v_); }

private:
    std::variant<T, DownloadError> v_;
};

// One event of the download engine for an outside observer.
struct DownloadDiagnostic {
    std::string level;
    std::string message;
    Json fields = Json::object();
};

// Called from any task or thread; thread safety is the callee's duty.
using DownloadDiagnosticsSink = std::shared_ptr<const std::function<void(const DownloadDiagnostic&)>>;

}  // namespace velmora
