#pragma once
// Which host the tool talks to, the ingest and read-service URLs on it, the
// API key for it and the mode: each from the environment, else the
// configuration file, else a built-in default.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "basics/result.hpp"
#include "config/config_file.hpp"

namespace velmora {

// The platform's default web host: a bare host name whose first label is "app".
inline constexpr std::string_view kDefaultWebHost = "app.velmora.dev";

// The resolved connection settings of one host; callers copy it into tasks.
struct CloudSettings {
    std::string host;  // as resolved; may carry a scheme
    std::string base_url;
    std::string metrics_url;
    std::string assets_url;
    std::string metadata_url;
    std::string api_key;
};

// The resolved values with where each came from, as `verify` shows them.
struct ConfigReport {
    std::string host;
    std::string host_source;
    std::string mode;
    std::string mode_source;
    std::string base_url;
    std::optional<std::filesystem::path> config_file;
    std::optional<std::string> api_key;
    std::optional<std::string> api_key_source;
};

struct ServiceUrls {
    std::string base_url;
    std::string metrics_url;
    std::string assets_url;
    std::string metadata_url;
};

// VELMORA_HOST or the default web host, without trailing "/"; a scheme stays.
std::string resolve_host();

// The key of the host's `hosts` entry: one leading "https://" or "http://"
// and every trailing "/" removed.
std::string host_config_key(std::string_view host);
// The same rule under the name the command handlers use.
std::string normalize_host_key(std::string_view host);

// "localhost", "127.0.0.1" or "[::1]", alone or followed by ":".
bool is_local_host_key(std::string_view key);

// The host as the user wrote it, every trailing "/" removed: a scheme stays,
// so that its base URL uses the scheme written ("https://127.0.0.1:8443"
// is never reached over plain http).
std::string host_as_written(std::string_view host);

// A host with a scheme as it is; otherwise http:// for a local host, else https://.
std::string base_url_for_host(std::string_view host);

// The URL of a read service ("metrics", "assets" or "metadata") on a host.
std::string derive_service_url(std::string_view host, std::string_view service);

// The base URL and the three read-service URLs, each service overridable by
// its environment variable.
ServiceUrls resolve_service_urls(std::string_view host);

// The mode ("online" or "offline") and its source.
std::pair<std::string, std::string> resolve_mode(const FileConfig& config);

// VELMORA_API_KEY, else the file's entry under the host's key.
Result<std::string> api_key_for_host(std::string_view host, const FileConfig& config);

// Fails, before any request, unless `url` may carry the API key (https, or
// plain http to a loopback host): "{setting} cannot receive the API key: {}".
// A text that is no URL with a host passes: no request can be sent to it.
Status check_api_key_url(std::string_view setting, std::string_view url);

// The settings of VELMORA_HOST; its base URL must be able to carry the key.
Result<CloudSettings> resolve_cloud_settings();
// The settings of a host given by the caller, which checks its URLs.
Result<CloudSettings> resolve_cloud_settings_for_host(std::string_view host);

// check_api_key_url for the three read-service URLs, each named by its
// variable when set, else by VELMORA_HOST.
Status check_read_service_urls(const CloudSettings& settings);

// What `verify` shows; fails only as load_file_config refuses another
// user's file.
Result<ConfigReport> describe_resolved_config();

}  // namespace velmora
