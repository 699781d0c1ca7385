#pragma once
// Shared set-up of the history and media transfer tests: besides the fake
// control plane, the fakes of W&B, ClickHouse and the ingest service (one
// of each per test program), and a run's transfer context pointed at them.

#include <utility>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "basics/base64.hpp"
#include "cloud/fake_ingest_process.hpp"
#include "cloud/ingest_client.hpp"
#include "files/marked_folder.hpp"
#include "export_wandb/client.hpp"
#include "export_wandb/wandb_test_support.hpp"
#include "import_job/history_transfer.hpp"
#include "import_job/import_job_test_support.hpp"
#include "import_wandb/clickhouse_client.hpp"
#include "import_wandb/fake_clickhouse_process.hpp"

namespace velmora::testing {

inline FakeWandbProcess& fake_wandb() {
    static FakeWandbProcess f;
    return f;
}
inline FakeClickHouseProcess& fake_clickhouse() {
    static FakeClickHouseProcess f;
    return f;
}
inline FakeIngestProcess& fake_ingest() {
    static FakeIngestProcess f;
    return f;
}

inline std::string read_fixture(const std::string& relative) {
    std::ifstream in(std::string(VELMORA_SOURCE_DIR) + "/tests/" + relative, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Waits (really) until `done` holds, at most 20 s.
inline bool wait_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

inline constexpr const char* kExternalId = "imp-run-1";
inline constexpr const char* kOrgId = "org-7";

class TransferTest : public ControlPlaneTest {
protected:
    void SetUp() override {
        ControlPlaneTest::SetUp();
        fake_wandb().reset();
        fake_ingest().reset();
        fake_clickhouse().control("POST", "/_fake/reset", "{}");
        wandb_clock_ = std::make_shared<ManualClock>();
        tmp_root_ = std::filesystem::temp_directory_path() /
                    ("transfer-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
        std::filesystem::create_directories(tmp_root_);
        auto dir = JobTempDir::create_in(tmp_root_);
        ASSERT_TRUE(dir.ok()) << dir.error().display();
        temp_dir_ = *dir;

        run_.run.id = "node-r1";
        run_.run.name = "r1";
        run_.run.displayName = "Run one";
        run_.run.state = "finished";
        run_.source_project = "P";
        run_.external_id = kExternalId;

        ctx_.control_plane = client_;
        ctx_.ingest = new_ingest_client_with_timeout(fake_ingest().url(), kExecutorKey, 60, 8);
        ctx_.ingest.clock = clock_;
        ctx_.wandb = new_wandb_client(fake_wandb().url(), kWandbKey);
        ctx_.wandb.clock = wandb_clock_;
        ClickHouseConfig config{fake_clickhouse().url(), "u", "p", "db"};
        ctx_.clickhouse = new_clickhouse_client(config, 4, kOrgId);
        ctx_.clickhouse.clock = clock_;
        ctx_.clickhouse.notice = [](std::string_view) {};
        ctx_.entity = "E";
        ctx_.run = &run_;
        ctx_.cancel = job_cancel_.flag;
        ctx_.cancel_token = job_cancel_.token;
        ctx_.limits = new_import_job_limits();
        ctx_.temp_dir = temp_dir_;
        ctx_.clock = clock_;
        state_.last_progress = &last_progress_;
    }

    // Runs `work` as the job would.
    template <class T>
    T run_in_job(boost::asio::awaitable<T> work) {
        return run_coro(std::move(work));
    }

    // What a cancellation request or SIGTERM does to the job.
    void cancel_job() { job_cancel_.raise(); }

    void TearDown() override {
        temp_dir_.reset();
        ctx_.temp_dir.reset();
        std::error_code ec;
        std::filesystem::remove_all(tmp_root_, ec);
        ControlPlaneTest::TearDown();
    }

    // Files left in the job's temporary folder.
    // What the run left in the job's folder; the folder's own mark is not
    // the run's.
    std::vector<std::string> temp_files() const {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(temp_dir_->path()))
            if (e.path().filename() != kFolderMarkName) out.push_back(e.path().filename().string());
        return out;
    }

    Json clickhouse_rows(const std::string& table) { return fake_clickhouse().state()["rows"][table]; }

    // The update-run bodies the control plane got, in order.
    std::vector<Json> run_updates() {
        std::vector<Json> out;
        for (auto& r : control_plane().requests_to("update-run")) out.push_back(r["json"]);
        return out;
    }
    std::vector<std::string> run_update_statuses() {
        std::vector<std::string> out;
        for (auto& b : run_updates()) out.push_back(b["status"]);
        return out;
    }

    void add_wandb_run(Json extra = Json::object()) {
        Json node = {{"id", "node-r1"}, {"name", "r1"}, {"displayName", "Run one"}, {"state", "finished"},
                     {"createdAt", "2024-01-01T00:00:00"}, {"config", "{}"}, {"summaryMetrics", "{}"},
                     {"historyLineCount", 0}, {"tags", Json::array()}, {"fileCount", 0}};
        for (auto& [k, v] : extra.items()) node[k] = v;
        fake_wandb().add_run("E", "P", node);
    }

    std::shared_ptr<ManualClock> wandb_clock_;
    std::filesystem::path tmp_root_;
    JobTempDirHandle temp_dir_;
    DiscoveredRun run_;
    JobCancel job_cancel_ = new_job_cancel();
    RunTransferContext ctx_;
    RunImportState state_;
    ImportRunProgress last_progress_;
    static inline int counter_ = 0;
};

// A W&B file of run "r1" with binary content; `url` is "api", "foreign" or
// "none". The object key.
inline std::string add_wandb_binary_file(const std::string& name, const std::string& data,
                                         const std::string& url = "api", bool direct = true) {
    Json body = {{"entity", "E"}, {"project", "P"}, {"run", "r1"}, {"name", name},
                 {"data_b64", base64_encode(data)}, {"url", url}, {"direct", direct}};
    return Json::parse(fake_wandb().control("POST", "/_fake/file", json_compact(body)))["key"];
}

// The W&B file records of run "r1" as the client lists them.
inline std::vector<WandbFile> list_r1_files(const WandbClient& client, const std::string& prefix) {
    auto files = run_coro(list_wandb_run_files(client, "E", "P", "r1", prefix));
    EXPECT_TRUE(files.ok()) << files.error().display();
    return files.ok() ? *files : std::vector<WandbFile>{};
}

// An 8 x 4 PNG head (signature and IHDR): enough for the sniffers.
inline std::string tiny_png(std::uint32_t w = 8, std::uint32_t h = 4) {
    std::string s("\x89PNG\r\n\x1a\n", 8);
    s += std::string("\0\0\0\x0d", 4) + "IHDR";
    for (std::uint32_t v : {w, h})
        for (int shift = 24; shift >= 0; shift -= 8) s += char((v >> shift) & 0xff);
    s += std::string("\x08\x06\0\0\0", 5) + std::string(4, '\0');
    return s;
}

// A mono 16-bit WAV of `samples` samples at 8000 Hz.
inline std::string tiny_wav(std::uint32_t samples = 8000) {
    auto le32 = [](std::uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
    auto le16 = [](std::uint16_t v) { return std::string{char(v), char(v >> 8)}; };
    const std::uint32_t data = samples * 2;
    std::string s = "RIFF" + le32(36 + data) + "WAVEfmt " + le32(16) + le16(1) + le16(1) + le32(8000) +
                    le32(16000) + le16(2) + le16(16) + "data" + le32(data);
    s += std::string(data, '\0');
    return s;
}

// The JSON bodies the fake ingest service got on `path`.
inline std::vector<Json> ingest_bodies(const std::string& path) {
    std::vector<Json> out;
    for (auto& r : fake_ingest().requests())
        if (r["path"] == path) out.push_back(Json::parse(r["body"].get<std::string>()));
    return out;
}

}  // namespace velmora::testing
