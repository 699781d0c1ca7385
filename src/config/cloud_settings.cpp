/*
 * Turns a host, the environment and the configuration file into the URLs, API key and mode a
 * command works with. A host travels in two forms: as written, where its scheme decides the URL,
 * and as the bare key from host_config_key, which finds the file entry and tells local hosts
 * apart. resolve_cloud_settings_for_host loads the file, finds the key and then builds the URLs,
 * stopping at the first failure; resolve_cloud_settings adds the check that the base URL may carry
 * the key. The read-service URLs get theirs from check_read_service_urls, a separate call.
 */
#include "config/cloud_settings.hpp"

#include <fmt/format.h>

#include "secrets/secret_redaction.hpp"
#include "basics/text.hpp"
#include "net/url.hpp"
#include "net/url_policy.hpp"
#include "config/config_discovery.hpp"
#include "config/environment.hpp"

namespace velmora {

namespace {

bool has_scheme(std::string_view host) { return host.starts_with("http://") || host.starts_with("https://"); }

// The result is a view into the caller's text and must not outlive it; a text of slashes alone
// becomes empty.
std::string_view trim_trailing_slashes(std::string_view text) {
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    return text;
}

// Only ASCII letters matter: the sole non-ASCII character whose full lower
// case is ASCII is the Kelvin sign ("k"), which neither mode contains, so an
// ASCII fold decides "online"/"offline" exactly as full lower-casing would.
std::optional<std::string> parse_mode(std::string_view text) {
    std::string lower = ascii_lowercase(text);
    if (lower == "online" || lower == "offline") return lower;
    return std::nullopt;
}

}  // namespace

std::string resolve_host() {
    return host_as_written(env_var("VELMORA_HOST").value_or(std::string(kDefaultWebHost)));
}

std::string host_config_key(std::string_view host) {
    if (host.starts_with("https://")) {
        host.remove_prefix(8);
    } else if (host.starts_with("http://")) {
        host.remove_prefix(7);
    }
    return std::string(trim_trailing_slashes(host));
}

std::string normalize_host_key(std::string_view host) { return host_config_key(host); }

std::string host_as_written(std::string_view host) { return std::string(trim_trailing_slashes(host)); }

bool is_local_host_key(std::string_view key) {
    for (std::string_view local : {"localhost", "127.0.0.1", "[::1]"}) {
        if (key == local) return true;
        // The character after the name must be a colon, so "localhost:8080" is local but
        // "localhost.example.com" is not; the size test keeps the index inside the key.
        if (key.starts_with(local) && key.size() > local.size() && key[local.size()] == ':') return true;
    }
    return false;
}

std::string base_url_for_host(std::string_view host) {
    if (has_scheme(host)) return std::string(host);
    const std::string key = host_config_key(host);
    return (is_local_host_key(key) ? "http://" : "https://") + key;
}

std::string derive_service_url(std::string_view host, std::string_view service) {
    const std::string key = host_config_key(host);
    if (is_local_host_key(key)) {
        return has_scheme(host) ? std::string(host) : "http://" + key;
    }
    const std::string_view scheme = host.starts_with("http://") ? "http" : "https";
    const std::size_t dot = key.find('.');
    if (dot == std::string::npos) return fmt::format("{}://{}.{}", scheme, service, key);
    // Both views point into key, which lives until the function returns; substr on the string
    // itself would leave them on a destroyed temporary.
    const std::string_view label = std::string_view(key).substr(0, dot);
    const std::string_view rest = std::string_view(key).substr(dot + 1);
    if (label == "app" || label == "info") return fmt::format("{}://{}.{}", scheme, service, rest);
    if (label.starts_with("app-")) {
        return fmt::format("{}://{}-{}.{}", scheme, service, label.substr(4), rest);
    }
    return fmt::format("{}://{}.{}", scheme, service, key);
}

ServiceUrls resolve_service_urls(std::string_view host) {
    return ServiceUrls{
        base_url_for_host(host),
        env_var("VELMORA_METRICS_URL").value_or(derive_service_url(host, "metrics")),
        env_var("VELMORA_ASSETS_URL").value_or(derive_service_url(host, "assets")),
        env_var("VELMORA_METADATA_URL").value_or(derive_service_url(host, "metadata")),
    };
}

std::pair<std::string, std::string> resolve_mode(const FileConfig& config) {
    // A value parse_mode does not know counts as unset: "off" here falls through to the file, and
    // an unknown mode there to "online".
    if (auto env = env_var("VELMORA_MODE")) {
        if (auto mode = parse_mode(*env)) return {*mode, "VELMORA_MODE env var"};
    }
    if (config.reporter && config.reporter->mode) {
        if (auto mode = parse_mode(*config.reporter->mode)) return {*mode, "config [reporter].mode"};
    }
    return {"online", "default"};
}

namespace {

struct SourcedKey {
    std::string key;
    std::string source;
};

// The key for a host and where it came from; the one lookup behind both the
// settings and the report `verify` prints.
std::optional<SourcedKey> find_api_key(std::string_view host_key, const FileConfig& config) {
    std::optional<SourcedKey> found;
    // The variable wins for every host, even one with its own entry in the file.
    if (auto env = env_var("VELMORA_API_KEY")) {
        found = SourcedKey{std::move(*env), "VELMORA_API_KEY env var"};
    } else if (auto it = config.hosts.find(std::string(host_key)); it != config.hosts.end()) {
        found = SourcedKey{it->second.api_key, fmt::format("config [hosts.\"{}\"]", redact_url_credentials(host_key))};
    }
    // Both sources pass through here, so a key reaches remember_secret before any caller sees it.
    if (found) remember_secret(found->key);
    return found;
}

}  // namespace

Result<std::string> api_key_for_host(std::string_view host, const FileConfig& config) {
    const std::string key = host_config_key(host);
    if (auto found = find_api_key(key, config)) return std::move(found->key);
    return Error::msg(fmt::format(
        "No API key found for host '{}'. Set VELMORA_API_KEY or run `velmora login`.", redact_url_credentials(key)));
}

Result<CloudSettings> resolve_cloud_settings_for_host(std::string_view host) {
    auto config = load_file_config();
    if (!config) return std::move(config).take_error();
    auto key = api_key_for_host(host, *config);
    if (!key) return std::move(key).take_error();
    ServiceUrls urls = resolve_service_urls(host);
    // The fields are filled by position and are all strings, so a swapped pair would still
    // compile; keep this order equal to that of CloudSettings.
    return CloudSettings{std::string(host),         std::move(urls.base_url),     std::move(urls.metrics_url),
                         std::move(urls.assets_url), std::move(urls.metadata_url), std::move(key).value()};
}

Status check_api_key_url(std::string_view setting, std::string_view url) {
    // A text that is no URL with a host reaches no server: the request
    // fails on its own, with the HTTP client's words, as it always did.
    auto parts = parse_url(url);
    if (!parts || parts->host.empty()) return ok_status();
    return check_setting_url(setting, url, "the API key");
}

Result<CloudSettings> resolve_cloud_settings() {
    auto settings = resolve_cloud_settings_for_host(resolve_host());
    if (!settings) return settings;
    if (auto st = check_api_key_url("VELMORA_HOST", settings->base_url); !st.ok()) return std::move(st).take_error();
    return settings;
}

Status check_read_service_urls(const CloudSettings& settings) {
    const std::pair<const char*, const std::string*> services[] = {
        {"VELMORA_METRICS_URL", &settings.metrics_url},
        {"VELMORA_ASSETS_URL", &settings.assets_url},
        {"VELMORA_METADATA_URL", &settings.metadata_url},
    };
    for (const auto& [name, url] : services) {
        // The environment is asked again because CloudSettings does not record where a URL came
        // from.
        const bool own = env_var(name).has_value();
        const char* setting = own ? name : "VELMORA_HOST";
        // check_api_key_url lets a text that is no URL pass, so a value set by variable must first
        // prove to be one.
        if (own)
            if (auto st = check_setting_is_url(setting, *url); !st.ok()) return st;
        if (auto st = check_api_key_url(setting, *url); !st.ok()) return st;
    }
    return ok_status();
}

Result<ConfigReport> describe_resolved_config() {
    ConfigReport report;
    auto found = find_config_file();
    if (!found) return std::move(found).take_error();
    report.config_file = std::move(*found);
    // Loading the path just found, instead of searching again, ties the reported file to the
    // values read below.
    auto loaded = load_file_config(report.config_file);
    if (!loaded) return std::move(loaded).take_error();
    const FileConfig& config = *loaded;
    report.host = resolve_host();
    report.host_source = env_var("VELMORA_HOST") ? "VELMORA_HOST env var" : "default";
    // A missing key is no error here: api_key and api_key_source both stay empty.
    if (auto found = find_api_key(host_config_key(report.host), config)) {
        report.api_key = std::move(found->key);
        report.api_key_source = std::move(found->source);
    }
    auto [mode, mode_source] = resolve_mode(config);
    report.mode = std::move(mode);
    report.mode_source = std::move(mode_source);
    report.base_url = base_url_for_host(report.host);
    return report;
}

}  // namespace velmora
