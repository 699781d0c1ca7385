// `velmora verify`: shows which configuration applies and where each value
// came from, checks the key against the server, lists the environment
// overrides, and ends with a verdict as its exit status. Everything goes to
// standard output.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "cli/verify_key.hpp"
#include "config/cloud_settings.hpp"
#include "config/config_discovery.hpp"
#include "config/config_file.hpp"
#include "config/environment.hpp"
#include "basics/exit_process.hpp"
#include "console/output.hpp"
#include "net/url.hpp"
#include "secrets/secret_redaction.hpp"
#include "basics/text.hpp"
#include "basics/visible_text.hpp"
#include "cli/handlers.hpp"

namespace velmora {

namespace {

// The variables that override configuration, in the order they are listed.
constexpr const char* kOverrideVariables[] = {
    "VELMORA_HOST",
    "VELMORA_API_KEY",
    "VELMORA_MODE",
    "VELMORA_CONFIG",
    "VELMORA_RUN_DATA_DIR",
    "VELMORA_LOG_FILTER",
    "VELMORA_REPORTER_FLUSH_INTERVAL_SECS",
    "VELMORA_REPORTER_SNAPSHOT_INTERVAL_SECS",
    "VELMORA_REPORTER_MAX_BATCH_ROWS",
    "VELMORA_REPORTER_MAX_BATCH_BYTES",
    "VELMORA_REPORTER_MAX_HISTOGRAM_POINTS",
    "VELMORA_REPORTER_MAX_HISTOGRAM_BYTES",
};


// Enough of a key to recognise it, never most of it: at most its first
// third, and never more than 11 bytes, so a short key is not shown whole.
std::string masked_key(std::string_view key) {
    return fmt::format("{}...", utf8_prefix(key, std::min<std::size_t>(11, key.size() / 3)));
}

// --host: the key is looked up again for that host. The file is read without
// the schema, so a type error elsewhere in it does not hide the host's key.
void apply_host_flag(ConfigReport& report, const std::string& host_flag) {
    const std::string key = normalize_host_key(host_flag);
    report.base_url = base_url_for_host(host_as_written(host_flag));
    report.host = key;
    report.host_source = "--host flag";
    report.api_key.reset();
    report.api_key_source.reset();
    if (auto env = env_var("VELMORA_API_KEY")) {
        report.api_key = *env;
        report.api_key_source = "VELMORA_API_KEY env var";
        return;
    }
    if (!report.config_file) return;
    auto text = read_config_file(*report.config_file);
    if (!text) return;
    if (auto found = find_host_api_key(*text, key)) {
        report.api_key = *found;
        report.api_key_source = fmt::format("config [hosts.\"{}\"]", redact_url_credentials(key));
    }
}

// Why every setting of a file that was read is ignored: it does not parse,
// or does not fit the schema. A file that cannot be read at all (not a
// regular file, say) simply contributes nothing.
std::optional<std::string> config_file_problem(const std::filesystem::path& path) {
    auto text = read_config_file(path);
    if (!text) return std::nullopt;
    auto config = deserialize_file_config(*text);
    if (config) return std::nullopt;
    return config.error().display();
}

}  // namespace

boost::asio::awaitable<Status> run_verify_command(VerifyArgs args) {
    // Each line goes out as it is made (the lines so far show while the
    // request waits); the first that cannot be written ends the command.
    Status written = ok_status();
    auto print_out = [&written](std::string_view text) {
        if (written) written = write_stdout(text);
    };
    auto described = describe_resolved_config();
    if (!described) co_return std::move(described).take_error();
    ConfigReport report = std::move(*described);
    if (args.host) apply_host_flag(report, *args.host);

    bool passed = true;
    if (report.config_file) {
        if (auto problem = config_file_problem(*report.config_file)) {
            print_out(fmt::format("[FAIL] Config file {} is ignored: {}\n", report.config_file->string(),
                                  visible_text(*problem)));
            passed = false;
        } else {
            print_out(fmt::format("[ok]  Config file: {}\n", report.config_file->string()));
        }
    } else {
        print_out("[FAIL] No config file found\n");
        passed = false;
    }
    print_out(fmt::format("[ok]  Host: {} (from {})\n", redact_url_credentials(report.host), report.host_source));
    if (report.api_key) {
        print_out(fmt::format("[ok]  API key: {} (from {})\n", masked_key(*report.api_key),
                              report.api_key_source.value_or("")));
    } else {
        print_out(fmt::format(
            "[FAIL] No API key configured (run `velmora login --host {}` or set VELMORA_API_KEY)\n",
            redact_url_credentials(report.host)));
        passed = false;
    }

    if (!report.api_key) {
        print_out("[SKIP] Server connectivity (no API key)\n");
    } else {
        const std::string server = redact_url_credentials(report.base_url);
        if (!written) co_return written;
        VerifyOutcome outcome = co_await verify_api_key(*report.api_key, report.base_url);
        if (!outcome.ok()) {
            print_out(fmt::format("[FAIL] Cannot reach server {}: {}\n", server,
                                  visible_text(outcome.error().display())));
            passed = false;
        } else if (outcome.value().ok == true) {
            print_out(fmt::format("[ok]  Server: {} (org: {})\n", server,
                                  visible_text(quoted_outside_text(outcome.value().org_name.value_or("Unknown")))));
        } else {
            print_out(fmt::format("[FAIL] API key rejected by server {}\n", server));
            passed = false;
        }
    }
    print_out(fmt::format("[ok]  Mode: {} (from {})\n", report.mode, report.mode_source));

    bool header_printed = false;
    for (const char* name : kOverrideVariables) {
        auto value = env_var(name);
        if (!value) continue;
        if (!header_printed) {
            print_out("\n  Active env overrides:\n");
            header_printed = true;
        }
        // The key is a secret: shown masked like the key line above. A
        // password written into the host is left out.
        const std::string shown = std::string_view(name) == "VELMORA_API_KEY" ? masked_key(*value)
                                  : std::string_view(name) == "VELMORA_HOST" ? redact_url_credentials(*value)
                                                                             : *value;
        print_out(fmt::format("    {}={}\n", name, shown));
    }

    if (!passed) {
        print_out("\nSome checks failed.\n");
        if (!written) co_return written;
        exit_process(1);
    }
    print_out("\nAll checks passed.\n");
    co_return written;
}

}  // namespace velmora
