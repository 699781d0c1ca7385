// The refresh loop's state table, driven by scripted transfer and refresh
// steps and a manual clock.

#include <deque>

#include <gtest/gtest.h>

#include "export_wandb/download.hpp"
#include "export_wandb/wandb_test_support.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::run_coro;

// Host and parameter both mark this as a presigned Google Cloud Storage URL. The tag stands in the
// signature, so two tags give two URLs for the same object.
std::string signed_url(const std::string& tag) {
    return "https://storage.googleapis.com/b/o?X-Goog-Signature=" + tag;
}
// The parameter v is no signing parameter, so this counts as an authenticated URL. The tag tells
// one version from the next.
std::string auth_url(const std::string& tag) { return "https://api.wandb.example/files/o?v=" + tag; }
// The tag sits in the query and is redacted, so the shown forms of two signed URLs are equal. An
// error text alone cannot tell which URL failed; transfers_ can.
std::string shown(const std::string& url) { return redact_url_query(url); }

// Runs the refresh loop without any server: the transfer and the refresh are lambdas that note
// each call here, and the waits land on the manual clock.
class Refresh : public ::testing::Test {
protected:
    void SetUp() override {
        // The log capture is one object for the whole process, so lines left by earlier tests have
        // to go before a test counts its own.
        testing::WandbLogCapture::instance().clear();
        clock_ = std::make_shared<ManualClock>();
        client_ = new_wandb_client("https://api.wandb.example", "k");
        client_.clock = clock_;
        client_ = with_download_diagnostics(
            client_, std::make_shared<const std::function<void(const DownloadDiagnostic&)>>(
                         [this](const DownloadDiagnostic& d) { events_.push_back(d); }));
    }

    // `outcome(url)` decides each transfer; refreshes answer from `answers`
    // (the last one repeats).
    Result<std::string> run(std::string start, std::function<DownloadResult<std::string>(const std::string&)> outcome,
                            std::optional<WandbFile> file = std::nullopt) {
        // Captures of a coroutine lambda live in the lambda object and not in the coroutine's
        // frame. Both steps are locals of run(), which does not return before run_coro is done.
        TransferStep<std::string> transfer = [this, outcome](std::string url)
            -> boost::asio::awaitable<DownloadResult<std::string>> {
            transfers_.push_back(url);
            co_return outcome(url);
        };
        RefreshStep refresh = [this]() -> boost::asio::awaitable<Result<RefreshedSource>> {
            // Counted before the error is considered, so a failing refresh counts too.
            ++refreshes_;
            if (refresh_error_) co_return Error::msg(*refresh_error_);
            // A test that leads to a refresh must fill answers_ or set refresh_error_ first, as
            // front() on an empty deque is undefined.
            RefreshedSource s = answers_.front();
            // The last answer stays in place, so a single entry stands for a service that gives
            // the same answer each time.
            if (answers_.size() > 1) answers_.pop_front();
            co_return s;
        };
        // Built here because the file is moved into the call below. Without a file the context is
        // empty, and the events carry no entity, project, run or file name.
        Json context = file ? file_download_context("E", "P", "run", file->name) : Json::object();
        return run_coro(download_with_url_refresh<std::string>(client_, std::move(start), transfer, refresh,
                                                               std::move(file), std::move(context)));
    }

    std::vector<std::string> event_types() {
        std::vector<std::string> out;
        // Events without a diagnosticType show up under their message, so an unexpected one still
        // changes the list.
        for (const auto& e : events_) out.push_back(e.fields.value("diagnosticType", e.message));
        return out;
    }

    std::shared_ptr<ManualClock> clock_;
    WandbClient client_;
    std::vector<DownloadDiagnostic> events_;
    std::vector<std::string> transfers_;
    // Either a bare URL, as for a history segment, or a full file record with an authenticated and
    // a direct URL.
    std::deque<RefreshedSource> answers_;
    int refreshes_ = 0;
    // When set, each refresh fails with this text and answers_ is not touched.
    std::optional<std::string> refresh_error_;
};

// The refresh gives a URL that differs from the expired one, so it is tried at once. Backoff is
// kept for answers that repeat the old URL.
TEST_F(Refresh, OneExpiryOneRefreshNoWait) {
    answers_ = {signed_url("2")};
    auto r = run(signed_url("1"), [](const std::string& u) -> DownloadResult<std::string> {
        if (u == signed_url("1")) return DownloadError::expired(u);
        return std::string("second");
    });
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(*r, "second");
    EXPECT_EQ(transfers_, (std::vector<std::string>{signed_url("1"), signed_url("2")}));
    EXPECT_EQ(refreshes_, 1);
    EXPECT_TRUE(clock_->sleeps().empty());
}

TEST_F(Refresh, StaleThreeTimesThenNew) {
    // Three refreshes bring back the expired URL, followed by waits of 1, 2 and 4 seconds; the
    // fourth brings the new one and needs no wait.
    answers_ = {signed_url("1"), signed_url("1"), signed_url("1"), signed_url("2")};
    auto r = run(signed_url("1"), [](const std::string& u) -> DownloadResult<std::string> {
        if (u == signed_url("1")) return DownloadError::expired(u);
        return std::string("ok");
    }, std::nullopt);
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(refreshes_, 4);
    EXPECT_EQ(clock_->sleeps(), (std::vector<Clock::duration>{1s, 2s, 4s}));
    auto lines = testing::WandbLogCapture::instance().lines();
    ASSERT_EQ(lines.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        // The shift doubles the backoff: 1000, 2000 and 4000 ms for retries 1, 2 and 3. Retry
        // numbers start at 1, unlike the attempt number in the read warnings of the transfers.
        EXPECT_EQ(lines[i], "WARN W&B reused the same presigned URL after refresh; retrying refresh after backoff url=" +
                                shown(signed_url("1")) + " retry_number=" + std::to_string(i + 1) +
                                " max_identical_presigned_url_reuses=4 backoff_ms=" + std::to_string(1000 << i));
    }
}

TEST_F(Refresh, AlwaysStaleGivesUpAfterFiveRefreshes) {
    // The fields are the name, the authenticated URL, the direct URL and the size. With the
    // authenticated one empty, the direct URL is the only choice.
    WandbFile f{"media/a.png", "", signed_url("1"), 4};
    answers_ = {f};
    auto r = run(signed_url("1"), [](const std::string& u) -> DownloadResult<std::string> {
        return DownloadError::expired(u);
    }, f);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(),
              "Download failed after refreshing presigned URL; W&B reused the same stale URL: " + shown(signed_url("1")));
    // One refresh for the expiry and four more for the stale answers, with 1 + 2 + 4 + 8 seconds
    // between them. The fifth stale answer ends the loop with no further wait and no event, hence
    // four events.
    EXPECT_EQ(refreshes_, 5);
    EXPECT_EQ(clock_->sleeps(), (std::vector<Clock::duration>{1s, 2s, 4s, 8s}));
    EXPECT_EQ(event_types(), std::vector<std::string>(4, "presigned_url_refresh_reused_stale_url"));
}

// URL 1 expires, the refresh gives 2, which expires, and the next gives 3, which expires as well.
// Since the URL changes each time there is no backoff, and a separate limit has to end the loop:
// three transfers and two refreshes.
TEST_F(Refresh, EveryUrlExpiresEvenFreshOnes) {
    answers_ = {signed_url("2"), signed_url("3")};
    auto r = run(signed_url("1"), [](const std::string& u) -> DownloadResult<std::string> {
        return DownloadError::expired(u);
    });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(),
              "Download failed after refreshing presigned URL; W&B returned a different URL that was also expired: " +
                  shown(signed_url("3")));
    EXPECT_EQ(transfers_.size(), 3u);
    EXPECT_EQ(refreshes_, 2);
    EXPECT_TRUE(clock_->sleeps().empty());
}

// Only an expiry or a recoverable 404 leads to a refresh. Other errors come back with their text
// unchanged.
TEST_F(Refresh, OtherFailuresPassThrough) {
    auto r = run(signed_url("1"), [](const std::string& u) -> DownloadResult<std::string> {
        return DownloadError::http_status(u, 500);
    });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), "Download failed (500 Internal Server Error): " + shown(signed_url("1")));
    auto other = run(signed_url("1"), [](const std::string&) -> DownloadResult<std::string> {
        return DownloadError::other("Read error: cut");
    });
    EXPECT_EQ(other.error().display(), "Read error: cut");
    // A history segment has no record: a 404 fails at once.
    auto seg = run(signed_url("1"), [](const std::string& u) -> DownloadResult<std::string> {
        return DownloadError::http_status(u, 404);
    });
    EXPECT_EQ(seg.error().display(), "Download failed (404 Not Found): " + shown(signed_url("1")));
    // run() does not reset the recorders, so this zero covers the three runs above together.
    EXPECT_EQ(refreshes_, 0);
    // When the refresh itself fails, its message is what the caller gets, in place of the expiry
    // that led to it.
    refresh_error_ = "W&B file x not found while refreshing download URL";
    auto failed = run(signed_url("1"), [](const std::string& u) -> DownloadResult<std::string> {
        return DownloadError::expired(u);
    });
    EXPECT_EQ(failed.error().display(), *refresh_error_);
}

// A 404 on the authenticated URL of the record is answered with a refresh. The new record has
// another authenticated URL, which is preferred to its direct one, so d2 is never transferred.
TEST_F(Refresh, AuthenticatedUrl404RefreshedToANewOne) {
    WandbFile f{"media/a.png", auth_url("1"), signed_url("d1"), 4};
    answers_ = {WandbFile{"media/a.png", auth_url("2"), signed_url("d2"), 4}};
    auto r = run(auth_url("1"), [](const std::string& u) -> DownloadResult<std::string> {
        if (u == auth_url("1")) return DownloadError::http_status(u, 404);
        return std::string("ok");
    }, f);
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(transfers_, (std::vector<std::string>{auth_url("1"), auth_url("2")}));
    EXPECT_EQ(event_types(), (std::vector<std::string>{"authenticated_url_404", "authenticated_url_refreshed"}));
    // Both URLs look the same once redacted, so the Changed flag is the only sign in the event
    // that the refresh gave something new.
    EXPECT_EQ(json_compact(events_[1].fields),
              R"({"url":"https://api.wandb.example/files/o?<redacted_query>","urlKind":"wandb_authenticated",)"
              R"("storageProvider":"wandb_api","host":"api.wandb.example","path":"/files/o",)"
              R"("diagnosticType":"authenticated_url_refreshed","entity":"E","project":"P","runName":"run",)"
              R"("fileName":"media/a.png","refreshedAuthenticatedUrl":"https://api.wandb.example/files/o?<redacted_query>",)"
              R"("refreshedAuthenticatedUrlChanged":true})");
}

// The refresh repeats the authenticated URL that gave the 404, so the loop turns to d1. When d1
// expires, the next record lists the broken URL again, and it has to stay excluded: d2 follows,
// not a second try of the first URL.
TEST_F(Refresh, FallBackToDirectUrlAndKeepAvoidingTheBrokenOne) {
    WandbFile f{"media/a.png", auth_url("1"), signed_url("d1"), 4};
    answers_ = {WandbFile{"media/a.png", auth_url("1"), signed_url("d1"), 4},
                WandbFile{"media/a.png", auth_url("1"), signed_url("d2"), 4}};
    auto r = run(auth_url("1"), [](const std::string& u) -> DownloadResult<std::string> {
        if (u == auth_url("1")) return DownloadError::http_status(u, 404);
        if (u == signed_url("d1")) return DownloadError::expired(u);
        return std::string("ok");
    }, f);
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(transfers_, (std::vector<std::string>{auth_url("1"), signed_url("d1"), signed_url("d2")}));
    EXPECT_EQ(event_types(), (std::vector<std::string>{"authenticated_url_404", "direct_url_fallback"}));
    const Json& fb = events_[1].fields;
    // The repeated authenticated URL is reported beside the fallback, and the fallback has its
    // provider in a field of its own.
    EXPECT_EQ(fb["refreshedAuthenticatedUrl"], "https://api.wandb.example/files/o?<redacted_query>");
    EXPECT_EQ(fb["fallbackUrl"], "https://storage.googleapis.com/b/o?<redacted_query>");
    EXPECT_EQ(fb["fallbackStorageProvider"], "gcs");
}

// With a record at hand, a 404 on the direct URL is handled like an expiry. The first refresh
// repeats d1, which costs a stale event and a 1 s wait, and the second brings d2.
TEST_F(Refresh, DirectUrl404RefreshesUntilChanged) {
    WandbFile f{"media/a.png", "", signed_url("d1"), 4};
    answers_ = {WandbFile{"media/a.png", "", signed_url("d1"), 4}, WandbFile{"media/a.png", "", signed_url("d2"), 4}};
    auto r = run(signed_url("d1"), [](const std::string& u) -> DownloadResult<std::string> {
        if (u == signed_url("d1")) return DownloadError::http_status(u, 404);
        return std::string("ok");
    }, f);
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(event_types(), (std::vector<std::string>{"direct_url_404", "presigned_url_refresh_reused_stale_url"}));
    EXPECT_EQ(clock_->sleeps(), (std::vector<Clock::duration>{1s}));
    const Json& stale = events_[1].fields;
    std::vector<std::string> keys;
    for (auto it = stale.begin(); it != stale.end(); ++it) keys.push_back(it.key());
    // The order is pinned here too: fields of the URL, then the type and the retry numbers, then
    // the context of the file.
    EXPECT_EQ(keys, (std::vector<std::string>{"url", "urlKind", "storageProvider", "host", "path", "diagnosticType",
                                              "sameUrlRetry", "maxSameUrlRetries", "backoffMs", "entity", "project",
                                              "runName", "fileName"}));
    EXPECT_EQ(stale["backoffMs"], 1000);
}

// Each refresh gives a new authenticated URL and each of them is a 404 again, so only the limit of
// three recoveries ends the loop.
TEST_F(Refresh, ThreeAuthenticated404Recoveries) {
    WandbFile f{"media/a.png", auth_url("0"), "", 4};
    answers_ = {WandbFile{"media/a.png", auth_url("1"), "", 4}, WandbFile{"media/a.png", auth_url("2"), "", 4},
                WandbFile{"media/a.png", auth_url("3"), "", 4}};
    auto r = run(auth_url("0"), [](const std::string& u) -> DownloadResult<std::string> {
        return DownloadError::http_status(u, 404);
    }, f);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), "Download failed after refreshing presigned URL: " + shown(auth_url("3")));
    EXPECT_EQ(refreshes_, 3);
    // Only four different URLs exist here, so six transfers mean that some are tried more than
    // once. A change to the loop that drops a repeated try changes this number.
    EXPECT_EQ(transfers_.size(), 6u);
}

// The refreshed record is the same and has no direct URL to fall back on. The caller then gets the
// plain 404 and not the text about a failed refresh.
TEST_F(Refresh, Recovery404WithNothingElseToTry) {
    WandbFile f{"media/a.png", auth_url("1"), "", 4};
    answers_ = {f};
    auto r = run(auth_url("1"), [](const std::string& u) -> DownloadResult<std::string> {
        return DownloadError::http_status(u, 404);
    }, f);
    EXPECT_EQ(r.error().display(), "Download failed (404 Not Found): " + shown(auth_url("1")));
    // A 404 on a URL the record does not hold: no refresh at all.
    refreshes_ = 0;
    auto other = run(auth_url("9"), [](const std::string& u) -> DownloadResult<std::string> {
        return DownloadError::http_status(u, 404);
    }, f);
    EXPECT_EQ(other.error().display(), "Download failed (404 Not Found): " + shown(auth_url("9")));
    EXPECT_EQ(refreshes_, 0);
}

TEST(RefreshText, FailureForms) {
    // The second argument is the URL the refresh gave: none gives the short form, and one equal to
    // the failed URL gives the stale form. The form for a different URL appears in
    // EveryUrlExpiresEvenFreshOnes.
    EXPECT_EQ(refreshed_url_failure_error("https://h/p?s=1", std::nullopt),
              "Download failed after refreshing presigned URL: https://h/p?<redacted_query>");
    EXPECT_EQ(refreshed_url_failure_error("https://h/p?s=1", std::string("https://h/p?s=1")),
              "Download failed after refreshing presigned URL; W&B reused the same stale URL: https://h/p?<redacted_query>");
    // The second argument is a URL to avoid and the third is the one to keep if the record offers
    // nothing. Here "u" is the record's authenticated URL and is avoided, so the direct "d" is
    // chosen; with both fields empty the result is "c".
    EXPECT_EQ(select_download_url({"n", "u", "d", 0}, std::string("u"), "c"), "d");
    EXPECT_EQ(select_download_url({"n", "", "", 0}, std::nullopt, "c"), "c");
}

}  // namespace
}  // namespace velmora
