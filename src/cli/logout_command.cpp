// `velmora logout`: removes the stored key of one host from the per-user
// configuration file.

#include <cstdio>
#include <string>
#include <sys/stat.h>

#include <fmt/format.h>

#include "config/cloud_settings.hpp"
#include "config/config_discovery.hpp"
#include "config/config_file.hpp"
#include "config/config_lock.hpp"
#include "config/private_file.hpp"
#include "common/exit_process.hpp"
#include "common/output.hpp"
#include "common/url.hpp"
#include "cli/handlers.hpp"

namespace velmora {

namespace fs = std::filesystem;

boost::asio::awaitable<Status> run_logout_command(LogoutArgs args) {
    const std::string host = args.host ? normalize_host_key(*args.host) : resolve_host();
    const std::string host_key = normalize_host_key(host);
    const std::string shown_host = redact_url_credentials(host);
    const std::string not_found = fmt::format("No API key found for host: {}\n", shown_host);

    auto path = config_file_path();
    if (!path) {
        (void)write_text(stderr, fmt::format("{}\n", kNoHomeDirectory));
        exit_process(1);
    }
    struct stat st {};
    if (::stat(path->c_str(), &st) != 0) {
        (void)write_text(stderr, not_found);
        co_return ok_status();
    }
    // Read, change and write under the lock, so a concurrent login or
    // logout cannot overwrite this change with its older copy.
    auto lock = ConfigLock::acquire(*path);
    if (!lock) co_return std::move(lock).take_error();
    if (::stat(path->c_str(), &st) != 0) {
        (void)write_text(stderr, not_found);
        co_return ok_status();
    }
    auto text = read_text_file(*path);
    if (!text) co_return text.error().context(fmt::format("Failed to read {}", path->string()));
    // A file that does not fit the schema holds no entry we could remove,
    // and is left exactly as it is.
    auto parsed = deserialize_stored_config(*text);
    StoredConfig config = parsed ? std::move(parsed).value() : StoredConfig{};
    if (config.hosts.erase(host_key) == 0) {
        (void)write_text(stderr, not_found);
        co_return ok_status();
    }
    (void)write_text(stderr, fmt::format("Removed API key for host: {}\n", shown_host));
    auto out = serialize_stored_config(config);
    if (!out) co_return out.error().context("Failed to serialise config");
    if (auto written = write_private_file(*path, *out); !written) co_return std::move(written).take_error();
    co_return ok_status();
}

}  // namespace velmora
