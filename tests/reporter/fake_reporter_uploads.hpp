#pragma once
// A scripted stand-in for the reporter's object-storage uploads and its stop
// request: records every call and fails those the test asks it to.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <utility>  // std::exchange, which Asio's awaitable.hpp uses unincluded
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "reporter/reporter_uploads.hpp"
#include "support/time_factor.hpp"

namespace velmora::testing {

class FakeReporterUploads : public ReporterUploads {
public:
    // Outcomes of the next stop posts, in order; success once exhausted.
    std::deque<bool> stop_outcomes;
    bool fail_console_log = false;
    bool fail_diff = false;
    // The media upload of the item with this key fails.
    std::string fail_media_key = "\x01";
    // While set, each media upload, once it has read its file, holds its
    // reply back (counted in media_running) until the test clears it.
    std::atomic<bool> hold_media{false};
    // Runs during each console log upload (after its size was measured), the
    // way a script writes on while the log goes out.
    std::function<void()> during_console_log;

    std::mutex mu;
    std::vector<std::string> calls;
    std::vector<Json> stops;
    std::vector<std::pair<MediaUploadItem, std::string>> media;  // item, content type
    std::vector<std::string> media_bytes;                        // what each upload read
    std::atomic<int> media_running{0};
    std::atomic<int> media_peak{0};

    boost::asio::awaitable<Status> upload_console_log(const std::string& run_id,
                                                      const std::string& storage_key, const HeldFolder& run_dir,
                                                      const std::filesystem::path& relative) override {
        record("log " + storage_key);
        if (during_console_log) during_console_log();
        if (fail_console_log) co_return Error::msg("Tigris log upload failed: PUT upload error 503");
        co_return ok_status();
    }
    boost::asio::awaitable<Status> upload_git_diff(const std::string& run_id,
                                                   const std::string& storage_key, const HeldFolder& run_dir,
                                                   const std::filesystem::path& relative) override {
        record("diff " + storage_key);
        if (fail_diff) co_return Error::msg("Failed to read diff file x: gone");
        co_return ok_status();
    }
    boost::asio::awaitable<Status> post_run_stop(const std::string& run_id, const Json& stop) override {
        bool ok = true;
        {
            std::lock_guard lock(mu);
            calls.push_back("stop");
            stops.push_back(stop);
            if (!stop_outcomes.empty()) {
                ok = stop_outcomes.front();
                stop_outcomes.pop_front();
            }
        }
        if (!ok) co_return Error::msg("/ingest/stop error 503 Service Unavailable: down");
        co_return ok_status();
    }
    std::string sniff_media_content_type(std::string_view head) const override {
        if (head.rfind("\x89PNG", 0) == 0) return "image/png";
        return "application/octet-stream";
    }
    boost::asio::awaitable<Status> upload_media_file(const MediaUploadItem& item,
                                                     const std::string& content_type, int fd,
                                                     const std::filesystem::path& shown) override {
        int now = ++media_running;
        int peak = media_peak.load();
        while (now > peak && !media_peak.compare_exchange_weak(peak, now)) {
        }
        // Read as the real upload reads it: through the descriptor, from
        // its start.
        std::string bytes;
        char buf[4096];
        for (off_t at = 0;;) {
            const ssize_t n = ::pread(fd, buf, sizeof buf, at);
            if (n <= 0) break;
            bytes.append(buf, std::size_t(n));
            at += n;
        }
        {
            std::lock_guard lock(mu);
            calls.push_back("media " + item.key);
            media.emplace_back(item, content_type);
            media_bytes.push_back(std::move(bytes));
        }
        if (hold_media) co_await co_eventually([this] { return !hold_media; }, std::chrono::seconds(60));
        --media_running;
        if (item.key == fail_media_key)
            co_return Error::msg("/ingest/media/register error 400 Bad Request: no");
        co_return ok_status();
    }

private:
    void record(std::string call) {
        std::lock_guard lock(mu);
        calls.push_back(std::move(call));
    }
};

}  // namespace velmora::testing
