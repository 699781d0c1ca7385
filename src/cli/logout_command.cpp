// `velmora logout`: removes the stored key of one host from the per-user
// configuration file.

#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "config/cloud_settings.hpp"
#include "config/config_discovery.hpp"
#include "config/config_file.hpp"
#include "config/config_lock.hpp"
#include "config/private_file.hpp"
#include "basics/exit_process.hpp"
#include "console/output.hpp"
#include "net/url.hpp"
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
    // The config folder and the file in it are held and judged as login
    // holds them: another user's is refused, nothing read from it.
    auto folder = open_config_folder();
    if (!folder && folder.error().is_another_users()) co_return std::move(folder).take_error();
    if (!folder || !*folder) {
        (void)write_text(stderr, not_found);
        co_return ok_status();
    }
    const auto find_file = [&]() -> Result<OwnedName> { return (*folder)->owned(kConfigFileName, Whose::Everything); };
    if (auto before = find_file(); !before || !before->exists()) {
        if (!before && before.error().is_another_users()) co_return std::move(before).take_error();
        (void)write_text(stderr, not_found);
        co_return ok_status();
    }
    // Read, change and write under the lock, so a concurrent login or
    // logout cannot overwrite this change with its older copy.
    auto lock = ConfigLock::acquire(**folder, kConfigFileName);
    if (!lock) co_return std::move(lock).take_error();
    auto at = find_file();
    if (!at && at.error().is_another_users()) co_return std::move(at).take_error();
    if (!at || !at->exists()) {
        (void)write_text(stderr, not_found);
        co_return ok_status();
    }
    auto text = read_settings_file(*at);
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
    if (auto written = write_private_file(*at, *out); !written) co_return std::move(written).take_error();
    co_return ok_status();
}

}  // namespace velmora
