/*
 * Turns each request of a sync into an entry in one ordered list and answers it at once, with no
 * network behind it. Each request passes through one private step that counts it by kind, appends
 * it and then decides between success and a scripted failure, so refused requests are listed too.
 * Tests set the failures and the init reply beforehand and read the list afterwards. A forwarding
 * client shares the same recorder, so the list outlives the client given to the sync. Nothing here
 * locks, so calls and reads must not overlap across threads.
 */
#pragma once
// A recording stand-in for the ingest service of a sync: every request is
// kept in order, and any one request kind can be made to fail.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sync/sync_ingest.hpp"

namespace velmora::testing {

// Each kind fills only the fields it has; the others keep their defaults, so an empty key can
// simply mean that the kind does not record one.
struct IngestCall {
    std::string kind;  // init, batch, batch_body, snapshot, config, log, diff, stop
    std::string scalar_tsv = {};
    std::string histogram_tsv = {};
    std::string storage_key = {};
    std::uint32_t generation = 0;
    Json body = {};  // snapshot, config, stop event, resent batch body
};

class FakeSyncIngest : public SyncIngest {
public:
    std::vector<IngestCall> calls;
    // With {"batch", 2} the first batch passes, the second is refused and the third passes again.
    // Kinds match exactly, so this leaves "batch_body" alone.
    std::map<std::string, int> fail;  // kind -> number of the call (1-based) that fails; 0 = every one
    // This and the generation are read when init runs, so set them before. Later requests are not
    // checked against them.
    std::string storage_key = "sk-1";
    std::uint32_t generation = 4;

    std::vector<std::string> kinds() const {
        std::vector<std::string> out;
        for (const auto& c : calls) out.push_back(c.kind);
        return out;
    }
    // Returns copies in call order, which stay valid while further requests are recorded.
    std::vector<IngestCall> of(const std::string& kind) const {
        std::vector<IngestCall> out;
        for (const auto& c : calls)
            if (c.kind == kind) out.push_back(c);
        return out;
    }

    boost::asio::awaitable<Result<SyncInitReply>> init_run(const std::string&, const InitMessage&) override {
        if (auto s = record({"init"}); !s) co_return s.error();
        co_return SyncInitReply{generation, storage_key};
    }
    // The body as posted, read back: its rows, and the key as their first
    // column (the body carries it only inside the batch ids).
    boost::asio::awaitable<Status> post_batch_text(std::string text) override {
        Json body = Json::parse(text);
        IngestCall c{"batch"};
        c.scalar_tsv = body.value("datapoints_tsv", "");
        c.histogram_tsv = body.value("histograms_tsv", "");
        // Scalar rows win; histogram rows supply the key only when the batch has no scalar ones.
        const std::string& rows = c.scalar_tsv.empty() ? c.histogram_tsv : c.scalar_tsv;
        // Rows starting "sk-1\tloss" give "sk-1". Only the first row is looked at; without a tab
        // the whole text is taken, and without rows the key is empty.
        c.storage_key = rows.substr(0, rows.find('\t'));
        c.generation = body.value("generation", 0u);
        co_return record(std::move(c));
    }
    boost::asio::awaitable<Status> post_batch_body(const Json& body) override {
        IngestCall c{"batch_body"};
        c.body = body;
        co_return record(std::move(c));
    }
    boost::asio::awaitable<Status> post_snapshot(const Json& snapshot) override {
        IngestCall c{"snapshot"};
        c.body = snapshot;
        co_return record(std::move(c));
    }
    boost::asio::awaitable<Status> post_config(const std::string&, const Json& config,
                                               const std::optional<Json>&) override {
        // The run id and the optional last argument are dropped, so tests cannot check them here.
        IngestCall c{"config"};
        c.body = config;
        co_return record(std::move(c));
    }
    boost::asio::awaitable<Status> upload_console_log(const std::string&, const std::string& key, const HeldFolder&,
                                                      const std::filesystem::path&) override {
        // Only the key is kept; the file itself is never opened.
        IngestCall c{"log"};
        c.storage_key = key;
        co_return record(std::move(c));
    }
    boost::asio::awaitable<Status> upload_git_diff(const std::string&, const std::string& key, const HeldFolder&,
                                                   const std::filesystem::path&) override {
        IngestCall c{"diff"};
        c.storage_key = key;
        co_return record(std::move(c));
    }
    boost::asio::awaitable<Status> post_stop(const std::string&, const Json& event) override {
        IngestCall c{"stop"};
        c.body = event;
        co_return record(std::move(c));
    }

private:
    // Counted apart from the list, so clearing `calls` does not restart the numbering that `fail`
    // refers to.
    std::map<std::string, int> seen_;
    Status record(IngestCall call) {
        int n = ++seen_[call.kind];
        auto it = fail.find(call.kind);
        // Copied because the call is moved into the list before the error message needs its kind.
        std::string kind = call.kind;
        calls.push_back(std::move(call));
        if (it != fail.end() && (it->second == 0 || it->second == n))
            return Error::msg(kind + " refused by the test");
        return ok_status();
    }
};

// Hands a sync its own client object while the test keeps the recorder.
class SharedSyncIngest : public SyncIngest {
public:
    // `fake` must not be null: every method forwards through it.
    explicit SharedSyncIngest(std::shared_ptr<FakeSyncIngest> fake) : fake_(std::move(fake)) {}
    boost::asio::awaitable<Result<SyncInitReply>> init_run(const std::string& r, const InitMessage& i) override {
        // Hands back the recorder's awaitable unstarted: nothing is recorded until it is awaited,
        // and the referenced arguments must live until then.
        return fake_->init_run(r, i);
    }
    boost::asio::awaitable<Status> post_batch_text(std::string t) override { return fake_->post_batch_text(std::move(t)); }
    boost::asio::awaitable<Status> post_batch_body(const Json& b) override { return fake_->post_batch_body(b); }
    boost::asio::awaitable<Status> post_snapshot(const Json& s) override { return fake_->post_snapshot(s); }
    boost::asio::awaitable<Status> post_config(const std::string& r, const Json& c,
                                               const std::optional<Json>& d) override {
        return fake_->post_config(r, c, d);
    }
    boost::asio::awaitable<Status> upload_console_log(const std::string& r, const std::string& k, const HeldFolder& f,
                                                      const std::filesystem::path& p) override {
        return fake_->upload_console_log(r, k, f, p);
    }
    boost::asio::awaitable<Status> upload_git_diff(const std::string& r, const std::string& k, const HeldFolder& f,
                                                   const std::filesystem::path& p) override {
        return fake_->upload_git_diff(r, k, f, p);
    }
    boost::asio::awaitable<Status> post_stop(const std::string& r, const Json& e) override {
        return fake_->post_stop(r, e);
    }

private:
    std::shared_ptr<FakeSyncIngest> fake_;
};

}  // namespace velmora::testing
