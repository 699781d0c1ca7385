// The retry loop: attempts counted per policy, waits as given, a step's own
// wait and policy, cancelled waits, and the warning texts.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "async/clock.hpp"
#include "basics/result.hpp"
#include "net/retry.hpp"
#include "common/run_coro.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using Step = RetryStep<Result<int>>;

// One scripted attempt: done with a value, or failed (for good or not).
struct Scripted {
    // Done and Fail both stop the loop, with a value or an error; Again asks for another attempt,
    // which the policy may deny.
    enum Kind { Done, Fail, Again };
    Scripted(Kind k, std::string e = {}, std::optional<Clock::duration> w = {}, const RetryPolicy* p = nullptr,
             bool q = false)
        : kind(k), error(std::move(e)), wait(w), policy(p), quiet(q) {}

    Kind kind;
    std::string error;
    // Empty leaves the wait to the loop, while 0s is a real request to go on without waiting.
    std::optional<Clock::duration> wait;
    // Not owned, so the policy must outlive the script; the tables point it at the constants
    // below. Null keeps the policy in force.
    const RetryPolicy* policy;
    bool quiet;
};

Scripted done() { return Scripted(Scripted::Done); }
Scripted fail(std::string e) { return Scripted(Scripted::Fail, std::move(e)); }
Scripted again(std::string e) { return Scripted(Scripted::Again, std::move(e)); }

// Turns a scripted entry into the step the loop sees. A success carries the attempt number as its
// value, so "value 3" in a table means the third attempt succeeded. Wait, policy and quiet are
// read for Again alone.
Step step_of(const Scripted& s, int number) {
    if (s.kind == Scripted::Done) return Step::stop(number);
    if (s.kind == Scripted::Fail) return Step::stop(Error::msg(s.error));
    Step step = Step::retry(Error::msg(s.error));
    // Tests whether a wait was given, not its length, so a wait of 0s is passed on as well.
    if (s.wait) step = std::move(step).after(*s.wait);
    if (s.policy != nullptr) step = std::move(step).under(*s.policy);
    if (s.quiet) step = std::move(step).silent();
    return step;
}

struct LoopRun {
    // Starts as an error, so a loop that never hands back its result shows up as "not run".
    Result<int> outcome = Error::msg("not run");
    std::vector<RetryAttempt> attempts;
    std::vector<Clock::duration> waits;
    std::vector<std::string> warnings;
};

// Runs the script under `policy` on a manual clock; the attempts beyond the
// script fail the test.
LoopRun run_script(const RetryPolicy& policy, const std::vector<Scripted>& script, std::string label = "L") {
    LoopRun run;
    ManualClock clock;
    // The coroutine reaches its captures through this closure, so the lambda is kept in a named
    // local that outlives the run.
    auto body = [&]() -> awaitable<void> {
        auto attempt = [&](RetryAttempt a) -> awaitable<Step> {
            // Recorded before the script is consulted, so the index of the current entry is the
            // size less one, and an attempt beyond the script is counted too.
            run.attempts.push_back(a);
            const auto i = run.attempts.size() - 1;
            if (i >= script.size()) {
                // ADD_FAILURE rather than an ASSERT macro, whose plain return is not allowed in a
                // coroutine. The stop that follows keeps a runaway loop from going on.
                ADD_FAILURE() << "attempt " << a.number << " beyond the script";
                co_return Step::stop(Error::msg("beyond the script"));
            }
            co_return step_of(script[i], a.number);
        };
        // The null is the place of the cancel token. Warnings arrive as views and are copied into
        // strings, so they can be compared after the run.
        RetryContext ctx{&clock, nullptr, label, [&](std::string_view w) { run.warnings.emplace_back(w); }};
        run.outcome = co_await run_with_retry(policy, std::move(ctx), std::move(attempt));
    };
    testing::run_coro(body(), 1);
    run.waits = clock.sleeps();
    return run;
}

std::string outcome_text(const Result<int>& r) {
    return r.ok() ? "value " + std::to_string(*r) : "error " + r.error().display();
}

// The numbers are the attempt count, the first retry included in it, then the first wait and the
// limit for doubled waits. Four attempts thus make at most three waits: 1s, 2s and 4s.
constexpr RetryPolicy kFour{4, 1s, 8s, "", "", "", ""};
constexpr RetryPolicy kOne{1, 1s, 8s, "", "", "", ""};
// With the first wait equal to the limit, doubling 500ms to 1s is cut back to 500ms, which gives
// fixed waits.
constexpr RetryPolicy kFixed{3, 500ms, 500ms, "", "", "", ""};
constexpr RetryPolicy kLong{9, 2s, 30s, "", "", "", ""};

// Runs each script and compares the outcome with the exact list of waits. An asked-for wait
// replaces the loop's own and becomes the base for the next: 1s, then 3s asked for, then 6s. The
// limit binds doubled waits but not asked-for ones, so 300s is kept and 8s follows. A change of
// policy restarts the waits but not the attempt count, so a fifth attempt that moves to kFour is
// already past its four and ends the loop.
TEST(RetryLoop, CountsWaitsAndEndsAsTheStepsSay) {
    const std::vector<Clock::duration> none;
    struct Case {
        const char* name;
        RetryPolicy policy;
        std::vector<Scripted> script;
        std::string outcome;
        std::vector<Clock::duration> waits;
    };
    const Case cases[] = {
        {"first attempt done", kFour, {done()}, "value 1", none},
        {"done after two failures", kFour, {again("a"), again("b"), done()}, "value 3", {1s, 2s}},
        {"a refusal ends at once", kFour, {again("a"), fail("refused")}, "error refused", {1s}},
        {"the attempt count bounds the loop with the last failure", kFour,
         {again("a"), again("b"), again("c"), again("d")}, "error d", {1s, 2s, 4s}},
        {"waits double up to the limit", kLong,
         {again("1"), again("2"), again("3"), again("4"), again("5"), again("6"), done()}, "value 7",
         {2s, 4s, 8s, 16s, 30s, 30s}},
        {"fixed waits", kFixed, {again("a"), again("b"), again("c")}, "error c", {500ms, 500ms}},
        {"a single attempt never waits", kOne, {again("only")}, "error only", none},
        {"a wait the server asked for, then doubling from it", kFour,
         {again("a"), Scripted{Scripted::Again, "429", 3s}, again("c"), done()}, "value 4", {1s, 3s, 6s}},
        {"an asked-for wait beyond the limit is kept once", kFour,
         {Scripted{Scripted::Again, "429", 300s}, again("b"), done()}, "value 3", {300s, 8s}},
        {"a zero wait asked for", kFour, {Scripted{Scripted::Again, "429", 0s}, done()}, "value 2", {0s}},
        {"another policy: its waits start over, the same one again changes nothing", kFour,
         {again("a"), again("b"), Scripted{Scripted::Again, "busy", std::nullopt, &kLong},
          Scripted{Scripted::Again, "busy", std::nullopt, &kLong}, done()},
         "value 5", {1s, 2s, 2s, 4s}},
        {"moving to a shorter policy past its count ends the loop", kLong,
         {again("a"), again("b"), again("c"), again("d"), Scripted{Scripted::Again, "e", std::nullopt, &kFour}},
         "error e", {2s, 4s, 8s, 16s}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopRun run = run_script(c.policy, c.script);
        EXPECT_EQ(outcome_text(run.outcome), c.outcome);
        EXPECT_EQ(run.waits, c.waits);
        // Waits lie between attempts, so there is one fewer of them; a wait after the final
        // failure would break this.
        EXPECT_EQ(run.attempts.size(), c.waits.size() + 1);
    }
}

// Traces next_wait under kFour: the first two attempts are told 1s and 2s, the second asks for 5s,
// and the third is told 8s because 10s exceeds the limit. The fourth is told 8s as well, though as
// the last attempt it is followed by no wait.
TEST(RetryLoop, TellsEachAttemptItsNumberWhetherLastAndTheNextWait) {
    LoopRun run = run_script(kFour, {again("a"), Scripted{Scripted::Again, "429", 5s}, again("c"), again("d")});
    // Stops the test here on a wrong count, since the loop below indexes four entries.
    ASSERT_EQ(run.attempts.size(), 4u);
    const int numbers[] = {1, 2, 3, 4};
    const bool last[] = {false, false, false, true};
    // The wait each attempt is told of is the one the loop would make next:
    // the asked-for 5 s is the second attempt's own choice, not told to it.
    const Clock::duration next[] = {1s, 2s, 8s, 8s};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(run.attempts[i].number, numbers[i]);
        EXPECT_EQ(run.attempts[i].attempts, 4);
        EXPECT_EQ(run.attempts[i].last, last[i]);
        EXPECT_EQ(run.attempts[i].next_wait, next[i]) << i;
    }
    EXPECT_EQ(run.waits, (std::vector<Clock::duration>{1s, 5s, 8s}));
}

// Checks both the wording and the order of warnings. Attempts count from 1 and retries are one
// fewer, so with three attempts the first failure reads 1/2 and the attempt after it 2/3. The
// first text is written before retries, not before attempt 1, and the third text replaces the
// retrying one when the attempts run out. Quiet on the last failure drops that final text.
TEST(RetryLoop, WritesTheWarningTextsOfItsPolicy) {
    const RetryPolicy texts{3, 1s, 8s, "before {label} {attempt}/{attempts}", "{error}; retrying ({retry}/{retries})",
                            "{error} (final {attempt}/{attempts})", ""};
    struct Case {
        const char* name;
        RetryPolicy policy;
        std::vector<Scripted> script;
        std::vector<std::string> warnings;
    };
    const Case cases[] = {
        {"every text in its place", texts,
         {again("a"), again("b"), again("c")},
         {"a; retrying (1/2)", "before L 2/3", "b; retrying (2/2)", "before L 3/3", "c (final 3/3)"}},
        {"a refusal says nothing", texts, {again("a"), fail("no")}, {"a; retrying (1/2)", "before L 2/3"}},
        {"success after a retry", texts, {again("a"), done()}, {"a; retrying (1/2)", "before L 2/3"}},
        {"a quiet last failure", texts,
         {again("a"), again("b"), Scripted{Scripted::Again, "c", std::nullopt, nullptr, true}},
         {"a; retrying (1/2)", "before L 2/3", "b; retrying (2/2)", "before L 3/3"}},
        {"no texts, no warnings", kFour, {again("a"), again("b"), done()}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopRun run = run_script(c.policy, c.script);
        EXPECT_EQ(run.warnings, c.warnings);
    }
}

// Braces inside a value must come through untouched: {x} in the error and {id} in the label are
// data, and filling the pattern again after they are inserted would damage them.
TEST(RetryLoop, LabelsAndErrorsAreFieldsNotPatterns) {
    const RetryPolicy texts{2, 1s, 1s, "Retrying GET {label}", "{error}", "", ""};
    LoopRun run = run_script(texts, {again("bad {x} reply"), done()}, "http://h/{id}");
    EXPECT_EQ(run.warnings, (std::vector<std::string>{"bad {x} reply", "Retrying GET http://h/{id}"}));
}

// A cancelled wait ends the loop with the failure before it; no further
// attempt is made.
TEST(RetryLoop, ACancelledWaitEndsWithThePreviousFailure) {
    for (bool manual : {true, false}) {
        SCOPED_TRACE(manual ? "manual clock" : "real clock");
        ManualClock manual_clock;
        Clock& clock = manual ? static_cast<Clock&>(manual_clock) : real_clock();
        CancelToken token;
        int attempts = 0;
        // Declared outside the coroutine so that the test can join it once the run is over.
        std::thread canceller;
        auto body = [&]() -> awaitable<Result<int>> {
            auto attempt = [&](RetryAttempt) -> awaitable<Step> {
                ++attempts;
                // On the manual clock the token has fired before the wait;
                // on the real one it fires while the hour-long wait runs.
                if (manual)
                    token.cancel();
                else
                    canceller = std::thread([&] {
                        // Gives the loop time to enter its wait. Should the token fire sooner,
                        // that is the order the manual clock covers, with the same expected
                        // result.
                        std::this_thread::sleep_for(20ms);
                        token.cancel();
                    });
                co_return Step::retry(Error::msg("first failure"));
            };
            const RetryPolicy hour{4, 1h, 1h, "", "", "", ""};
            RetryContext ctx{&clock, &token, "", {}};
            Result<int> r = co_await run_with_retry(hour, std::move(ctx), std::move(attempt));
            co_return r;
        };
        const auto start = std::chrono::steady_clock::now();
        Result<int> r = testing::run_coro(body(), 1);
        // Started on the real clock alone, hence the check. It must be joined before it goes out
        // of scope, as destroying a joinable thread ends the process, and it still uses the token.
        if (canceller.joinable()) canceller.join();
        // Far below the hour of the policy, so passing shows the wait was cut short, yet loose
        // enough for a slow machine.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
        EXPECT_EQ(outcome_text(r), "error first failure");
        EXPECT_EQ(attempts, 1);
    }
}

// Without a token a wait runs out whatever happens elsewhere.
TEST(RetryLoop, WaitsWithoutATokenRunOut) {
    ManualClock clock;
    CancelToken unrelated;
    // Cancelled before the run but not handed to the context, so it must have no effect on the
    // waits.
    unrelated.cancel();
    int attempts = 0;
    auto body = [&]() -> awaitable<Result<int>> {
        auto attempt = [&](RetryAttempt a) -> awaitable<Step> {
            ++attempts;
            // Two failures and then a success fit within kFour's four attempts and give waits of
            // 1s and 2s.
            if (a.number < 3) co_return Step::retry(Error::msg("again"));
            co_return Step::stop(a.number);
        };
        RetryContext ctx{&clock, nullptr, "", {}};
        Result<int> r = co_await run_with_retry(kFour, std::move(ctx), std::move(attempt));
        co_return r;
    };
    Result<int> r = testing::run_coro(body(), 1);
    EXPECT_EQ(outcome_text(r), "value 3");
    EXPECT_EQ(attempts, 3);
    EXPECT_EQ(clock.sleeps(), (std::vector<Clock::duration>{1s, 2s}));
}

// Checks the doubling rule by itself: 4s becomes 8s, 5s is cut to 8s rather than 10s, and 300s
// under a 16s limit comes down to 16s. Zero stays zero, and a zero limit gives zero. The largest
// duration cannot be doubled without signed overflow, so the limit has to be considered before the
// multiplication, not after it.
TEST(RetryWait, DoublesUpToTheLimitWithoutOverflow) {
    struct Case {
        Clock::duration waited, limit, next;
    };
    const Case cases[] = {
        {1s, 8s, 2s},     {4s, 8s, 8s},   {5s, 8s, 8s},          {8s, 8s, 8s},
        {300s, 16s, 16s}, {0s, 16s, 0s},  {250ms, 2s, 500ms},    {3s, 0s, 0s},
        {Clock::duration::max(), 30s, 30s},
    };
    for (const Case& c : cases) EXPECT_EQ(next_retry_wait(c.waited, c.limit), c.next);
}

}  // namespace
}  // namespace velmora
