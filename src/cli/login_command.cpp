// `velmora login`: checks a key against the platform and, once the service
// accepts it, stores it in the per-user configuration file under its host.

#include <utility>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>
#include <termios.h>
#include <unistd.h>

#include <fmt/format.h>

#include "cli/verify_key.hpp"
#include "basics/text.hpp"
#include "config/cloud_settings.hpp"
#include "config/config_discovery.hpp"
#include "config/config_file.hpp"
#include "config/config_lock.hpp"
#include "config/private_file.hpp"
#include "basics/exit_process.hpp"
#include "console/output.hpp"
#include "async/signals.hpp"
#include "net/url.hpp"
#include "secrets/secret_redaction.hpp"
#include "basics/visible_text.hpp"
#include "cli/handlers.hpp"

namespace velmora {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail_with(std::string_view message) {
    (void)write_text(stderr, message);
    exit_process(1);
}

// The terminal settings to put back should a signal end the process while
// echo is off; a shell left without echo would hide everything typed next.
termios g_saved_terminal{};

// Echo stays off for the key while it is typed; the final line end is still
// echoed so the next output starts on a fresh line.
class EchoOff {
public:
    EchoOff() {
        if (!::isatty(STDIN_FILENO) || ::tcgetattr(STDIN_FILENO, &g_saved_terminal) != 0) return;
        signals_ = SignalListener(SignalPlan{
            .signals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT},
            .on_first =
                [](int signal) {
                    ::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_terminal);
                    end_process_by_signal(signal);
                },
        });
        termios quiet = g_saved_terminal;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        quiet.c_lflag |= ECHONL;
        active_ = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
        if (!active_) signals_.reset();
    }
    ~EchoOff() {
        if (!active_) return;
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_saved_terminal);
        signals_.reset();
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

private:
    SignalListener signals_;
    bool active_ = false;
};

// One line of standard input, read byte by byte so that nothing past the
// line is consumed.
Result<std::string> read_line_from_stdin() {
    std::string line;
    while (true) {
        char c;
        const ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error::last_os();
        }
        if (n == 0) break;
        line += c;
        if (c == '\n') break;
    }
    if (!is_valid_utf8(line)) return Error::msg("stream did not contain valid UTF-8");
    return line;
}

// The Unicode White_Space characters, as UTF-8.
std::size_t whitespace_length(std::string_view text, bool at_end) {
    static constexpr std::string_view kSpaces[] = {
        " ", "\t", "\n", "\v", "\f", "\r", "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80",
        "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85",
        "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
        "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
    for (std::string_view space : kSpaces) {
        if (at_end ? text.ends_with(space) : text.starts_with(space)) return space.size();
    }
    return 0;
}

std::string trim_whitespace(std::string_view text) {
    while (std::size_t n = whitespace_length(text, false)) text.remove_prefix(n);
    while (std::size_t n = whitespace_length(text, true)) text.remove_suffix(n);
    return std::string(text);
}

Result<std::string> prompt_for_key() {
    std::fputs("Paste your API key (from Settings in the web UI): ", stderr);
    if (std::fflush(stderr) != 0) return Error::last_os();
    Result<std::string> line = [] {
        EchoOff quiet;
        return read_line_from_stdin();
    }();
    if (!line) return line;
    std::string_view text = *line;
    if (text.ends_with('\n')) text.remove_suffix(1);
    if (text.ends_with('\r')) text.remove_suffix(1);
    return trim_whitespace(text);
}

// Keeps `text` in a new file of the config folder beside `name`:
// "<name>.bak", or, when that is taken by an earlier backup, a name with the
// time in it. An earlier backup may hold the only copy of some keys, so none
// is ever replaced.
Result<fs::path> save_backup(const HeldFolder& folder, const fs::path& name, std::string_view text) {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
    for (int n = 0; n < 1000; ++n) {
        fs::path backup = name;
        if (n == 0) {
            backup += ".bak";
        } else if (n == 1) {
            backup += fmt::format(".bak.{}", stamp);
        } else {
            backup += fmt::format(".bak.{}.{}", stamp, n - 1);
        }
        auto saved = write_new_private_file(folder, backup, text);
        if (saved) return folder / backup;
        if (saved.error().os_code() != EEXIST) return std::move(saved).take_error();
    }
    return Error::msg("no free backup file name");
}

// The file as it stands, or the empty configuration. A file that does not
// fit the schema would lose every other host's key on rewrite, so its bytes
// are kept beside it first.
Result<StoredConfig> read_stored_config_for_update(const HeldFolder& folder, const OwnedName& file) {
    const fs::path& path = file.shown();
    if (!file.exists()) return StoredConfig{};
    auto text = read_settings_file(file);
    if (!text) return text.error().context(fmt::format("Failed to read {}", path.string()));
    auto config = deserialize_stored_config(*text);
    if (config) return config;

    auto saved = save_backup(folder, kConfigFileName, *text);
    if (!saved) return saved.error().context(fmt::format("Failed to back up unreadable config file {}", path.string()));
    const fs::path& backup = *saved;
    (void)write_text(stderr,
                     fmt::format("Existing config file {} could not be read ({}); its contents were saved to {}\n",
                                 path.string(), visible_text(config.error().display()), backup.string()));
    return StoredConfig{};
}

}  // namespace

boost::asio::awaitable<Status> run_login_command(LoginArgs args) {
    // The key is checked with the scheme the user wrote; the host shown and
    // the key stored under it carry none.
    const std::string written = args.host ? host_as_written(*args.host) : resolve_host();
    const std::string host = args.host ? normalize_host_key(written) : written;
    const std::string host_key = normalize_host_key(host);
    const std::string base_url = base_url_for_host(written);

    std::string key;
    if (args.key) {
        key = *args.key;
    } else {
        auto prompted = prompt_for_key();
        if (!prompted) co_return std::move(prompted).take_error();
        key = std::move(prompted).value();
        if (key.empty()) fail_with("No API key provided.\n");
    }

    (void)write_text(stderr, fmt::format("Verifying key against {}...\n", redact_url_credentials(base_url)));
    VerifyOutcome outcome = co_await verify_api_key(key, base_url);
    if (!outcome.ok()) {
        fail_with(fmt::format("Could not verify key: {}. Key not saved.\n", visible_text(outcome.error().display())));
    }
    const VerifyKeyResponse& reply = outcome.value();
    if (reply.ok != true) fail_with("Invalid API key. Key not saved.\n");
    // The service's own text: shown, never obeyed by the terminal.
    const std::string org = visible_text(quoted_outside_text(reply.org_name.value_or("Unknown")));

    auto file = config_file_path();
    if (!file) fail_with(fmt::format("{}\n", kNoHomeDirectory));
    const fs::path path = std::move(*file);
    // The folder holds API keys: never open to others, whatever the umask.
    // It is held from here on: the lock and the file in it are reached
    // from it, and another user's folder or file there is refused.
    auto folder = create_config_folder();
    if (!folder) {
        if (folder.error().is_another_users()) co_return std::move(folder).take_error();
        co_return folder.error().context(fmt::format("Failed to create {}", path.parent_path().string()));
    }

    // Read, change and write under the lock, so a concurrent login or
    // logout cannot overwrite this change with its older copy.
    auto lock = ConfigLock::acquire(*folder, kConfigFileName);
    if (!lock) co_return std::move(lock).take_error();
    auto at = folder->owned(kConfigFileName, Whose::Everything);
    if (!at) {
        if (at.error().is_another_users()) co_return std::move(at).take_error();
        co_return at.error().context(fmt::format("Failed to read {}", path.string()));
    }
    auto config = read_stored_config_for_update(*folder, *at);
    if (!config) co_return std::move(config).take_error();
    config->hosts[host_key] = StoredHostEntry{key};

    auto text = serialize_stored_config(*config);
    if (!text) co_return text.error().context("Failed to serialise config");
    if (auto written = write_private_file(*at, *text); !written) co_return std::move(written).take_error();

    (void)write_text(stderr, fmt::format("Authenticated as org: {} (host: {})\n", org, redact_url_credentials(host)));
    (void)write_text(stderr, fmt::format("Credentials saved to {}\n", path.string()));
    co_return ok_status();
}

}  // namespace velmora
