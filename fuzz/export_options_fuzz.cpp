// The outside texts `export wandb` reads besides W&B's replies: a `.netrc`
// file, W&B's createdAt/heartbeatAt date-times and the `--started-after`
// value. The input is cut at the first NUL: before it the .netrc text, after
// it the host, date-time and started-after texts (separated by newlines).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "export_wandb/export_options.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velmora;
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    const std::size_t nul = in.find('\0');
    const std::string_view netrc = in.substr(0, nul);
    std::string_view rest = nul == std::string_view::npos ? std::string_view() : in.substr(nul + 1);
    auto next_line = [&rest] {
        const std::size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        return line;
    };
    const std::string_view host = next_line();
    const std::string_view when = next_line();
    const std::string_view after = next_line();

    (void)netrc_password(netrc, host);
    auto zoned = parse_rfc3339_ms(when);
    auto any = parse_rfc3339_ms(when, true);
    // A time with a zone reads the same when the zone is optional.
    if (zoned && (!any || *any != *zoned)) __builtin_trap();
    const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
    auto cutoff = parse_started_after(after, now);
    (void)cutoff;
    return 0;
}
