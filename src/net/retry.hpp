#pragma once
// The one retry loop of the program. A caller describes how it retries in a
// small RetryPolicy value (how many attempts, the waits between them, the
// texts of its warnings) and hands the loop one attempt: a coroutine that
// makes the request and says what came of it in a RetryStep (done, failed
// for good, or worth another try, perhaps after a wait the server asked
// for). Which statuses and errors are worth another try is the attempt's
// call, since every service tells its passing failures apart differently;
// counting, waiting, cancelling a wait and warning happen here only.
//
// Waits go through the caller's Clock, so that tests check them without
// spending them; with a CancelToken a wait ends as soon as it fires and the
// loop ends with the failure of the attempt before it.

#include <utility>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <boost/asio/awaitable.hpp>

#include "async/cancel.hpp"
#include "async/clock.hpp"

namespace velmora {

// How one caller retries. Waits start at `first_wait` and double after each
// one, up to `max_wait` (equal for fixed waits).
//
// The warning texts are fmt patterns, each left out when empty, with these
// named fields: {label} (the context's label), {error} (the display form of
// the failed attempt's error), {attempt} and {attempts} (the attempt about
// to start or just failed, counted from 1, of how many), {retry} and
// {retries} (the retry about to follow, counted from 1, of how many).
struct RetryPolicy {
    // Attempts at most, the first one included.
    int attempts = 1;
    Clock::duration first_wait{};
    Clock::duration max_wait{};
    // Before the wait that precedes each attempt after the first.
    std::string_view before_attempt;
    // After a failed attempt that another one follows.
    std::string_view retrying;
    // After the last attempt failed (unless its step is quiet).
    std::string_view giving_up;
    // The log target of the warnings when the context gives no sink.
    std::string_view log_target;

    bool operator==(const RetryPolicy&) const = default;
};

// What an attempt is told about itself.
struct RetryAttempt {
    // Counted from 1.
    int number = 1;
    // The attempt count of the policy in force.
    int attempts = 1;
    // No attempt follows a failure of this one.
    bool last = true;
    // The wait before the next attempt, should one follow.
    Clock::duration next_wait{};
};

// What came of one attempt: its outcome `R` (a Result or the like), and
// whether the loop tries again.
template <class R>
struct RetryStep {
    R outcome;
    bool again = false;
    // In place of the policy's next wait; later waits double from it.
    std::optional<Clock::duration> wait;
    // From now on this policy counts and waits; when it differs from the
    // one in force the waits start again from its first. The attempts made
    // so far still count.
    std::optional<RetryPolicy> policy;
    // Without the giving-up warning, should this be the last attempt.
    bool quiet = false;

    RetryStep(R r, bool try_again) : outcome(std::move(r)), again(try_again) {}

    // The loop ends with `r`.
    static RetryStep stop(R r) { return RetryStep(std::move(r), false); }
    // The loop tries again while attempts remain, else ends with `r`.
    static RetryStep retry(R r) { return RetryStep(std::move(r), true); }
    // A failure worth another attempt only when `again` holds.
    static RetryStep retry_if(bool again, R r) { return RetryStep(std::move(r), again); }
    RetryStep after(Clock::duration d) && {
        wait = d;
        return std::move(*this);
    }
    RetryStep under(const RetryPolicy& p) && {
        policy = p;
        return std::move(*this);
    }
    RetryStep silent() && {
        quiet = true;
        return std::move(*this);
    }
};

// Where the loop waits and warns.
struct RetryContext {
    Clock* clock = nullptr;
    // When set, a wait ends as soon as it fires; without one waits run out.
    const CancelToken* cancel = nullptr;
    // The {label} of the warning texts.
    std::string label;
    // Takes the warnings in place of the log when set.
    std::function<void(std::string_view)> sink;
};

// The wait after `waited`: doubled, at most `limit`.
Clock::duration next_retry_wait(Clock::duration waited, Clock::duration limit);

namespace detail {

struct RetryWarning {
    std::string_view label;
    std::string_view error;
    int attempt = 0;
    int attempts = 0;
};

// Writes `pattern` with the fields to the context's sink or the policy's
// log target; nothing when the pattern is empty.
void retry_warn(const RetryContext& ctx, const RetryPolicy& policy, std::string_view pattern,
                const RetryWarning& fields);

template <class R>
void retry_warn_about(const RetryContext& ctx, const RetryPolicy& policy, std::string_view pattern, const R& failed,
                      int attempt) {
    if (pattern.empty()) return;
    const std::string error = failed.ok() ? std::string() : failed.error().display();
    retry_warn(ctx, policy, pattern, RetryWarning{ctx.label, error, attempt, policy.attempts});
}

}  // namespace detail

// Runs `attempt` (a callable taking a RetryAttempt and returning an
// awaitable RetryStep<R>) under `policy` until a step stops the loop or
// the attempts run out; the outcome of the last step. A cancelled wait ends
// the loop with the outcome of the attempt before it.
template <class Attempt>
using RetryStepOf = typename std::invoke_result_t<Attempt&, RetryAttempt>::value_type;
template <class Attempt>
using RetryOutcomeOf = decltype(std::declval<RetryStepOf<Attempt>&>().outcome);

template <class Attempt>
boost::asio::awaitable<RetryOutcomeOf<Attempt>> run_with_retry(RetryPolicy policy, RetryContext ctx,
                                                               Attempt attempt) {
    using Step = RetryStepOf<Attempt>;
    using R = RetryOutcomeOf<Attempt>;
    RetryPolicy in_force = std::move(policy);
    Clock::duration wait = in_force.first_wait;
    std::optional<R> failed;
    for (int n = 1;; ++n) {
        if (n > 1) {
            detail::retry_warn_about(ctx, in_force, in_force.before_attempt, *failed, n);
            const bool waited = co_await ctx.clock->sleep(wait, ctx.cancel);
            if (!waited && ctx.cancel != nullptr) co_return std::move(*failed);
            wait = next_retry_wait(wait, in_force.max_wait);
        }
        const RetryAttempt info{n, in_force.attempts, n >= in_force.attempts, wait};
        Step step = co_await attempt(info);
        if (!step.again) co_return std::move(step.outcome);
        if (step.policy && !(*step.policy == in_force)) {
            in_force = *step.policy;
            wait = in_force.first_wait;
        }
        if (step.wait) wait = *step.wait;
        if (n >= in_force.attempts) {
            if (!step.quiet) detail::retry_warn_about(ctx, in_force, in_force.giving_up, step.outcome, n);
            co_return std::move(step.outcome);
        }
        detail::retry_warn_about(ctx, in_force, in_force.retrying, step.outcome, n);
        failed.emplace(std::move(step.outcome));
    }
}

}  // namespace velmora
