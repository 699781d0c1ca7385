/*
 * Computes the doubling waits between attempts and formats warnings for the context's sink or,
 * without one, the log.
 */
#include "net/retry.hpp"

#include <fmt/format.h>

#include "logging/log.hpp"

namespace velmora {

// With a limit of 30 s, 10 s gives 20 s, while 16 s or 60 s gives 30 s.
Clock::duration next_retry_wait(Clock::duration waited, Clock::duration limit) {
    // Compared before doubling, so that a long wait a server asked for
    // cannot overflow.
    return waited > limit / 2 ? limit : waited * 2;
}

namespace detail {

void retry_warn(const RetryContext& ctx, const RetryPolicy& policy, std::string_view pattern,
                const RetryWarning& fields) {
    if (pattern.empty()) return;
    // A sink takes the warning whatever the log level; without one, a disabled target skips the
    // formatting.
    if (!ctx.sink && (policy.log_target.empty() || !log::enabled(log::Level::Warn, policy.log_target))) return;
    // When attempt 1 of 3 has failed, the retry fields read 1 of 2.
    std::string text = fmt::format(fmt::runtime(pattern), fmt::arg("label", fields.label),
                                   fmt::arg("error", fields.error), fmt::arg("attempt", fields.attempt),
                                   fmt::arg("attempts", fields.attempts), fmt::arg("retry", fields.attempt),
                                   fmt::arg("retries", fields.attempts - 1));
    if (ctx.sink)
        ctx.sink(text);
    else
        log::write(log::Level::Warn, policy.log_target, text);
}

}  // namespace detail

}  // namespace velmora
