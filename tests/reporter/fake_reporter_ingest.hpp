/*
 * Answers the reporter's requests from public fields, in coroutines that never suspend. Each
 * override first adds its name to calls and stores any JSON body it was given, and only then picks
 * its reply, so failed requests are recorded as well. Nothing is locked, so requests and the
 * test's own reads must not overlap across threads.
 */
#pragma once
// A scripted stand-in for the ingest service of the reporter's tasks: it
// records every request and fails those the test asks it to.

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "reporter/reporter_ingest.hpp"

namespace velmora::testing {

// A resume reply as the service's client hands it over, read from `text`.
inline ResumeReply resume_reply_of(std::string_view text) {
    // The text has to be valid JSON: the parse result is unwrapped here, and the return type has
    // no room for an error.
    return std::make_shared<const JsonView>(JsonView::parse(std::string(text)).value());
}

class FakeReporterIngest : public ReporterIngest {
public:
    // Results of the next batch posts, in order; success once exhausted.
    std::deque<bool> batch_outcomes;
    bool fail_everything = false;
    // Resetting this makes only the init fail, with init_error as its message, while the other
    // requests still succeed.
    std::optional<InitReply> init_reply = InitReply{1, "ext", "sk"};
    std::string init_error = "init refused";
    std::optional<std::string> resume_reply;  // its text; none: not found
    // Fails the lookup itself. An empty resume_reply is different: it is a successful answer that
    // there is no such run, after which run_start may go on to an init.
    bool resume_errors = false;

    std::vector<Json> batches, snapshots, heartbeats;
    std::vector<std::pair<Json, std::optional<Json>>> configs;
    std::vector<std::string> calls;

    boost::asio::awaitable<Result<InitReply>> init_run(const RunStartParams& p) override {
        calls.push_back("init");
        if (fail_everything || !init_reply) co_return Error::msg(init_error);
        co_return *init_reply;
    }
    boost::asio::awaitable<Result<ResumeLookup>> get_run_resume(const std::string&) override {
        calls.push_back("resume");
        if (fail_everything || resume_errors) co_return Error::msg("Resume error 500");
        if (!resume_reply) co_return ResumeLookup{false, nullptr};
        co_return ResumeLookup{true, resume_reply_of(*resume_reply)};
    }
    boost::asio::awaitable<Status> post_batch_body(const Json& body) override {
        calls.push_back("batch");
        batches.push_back(body);
        bool ok = !fail_everything;
        // A queued outcome outranks fail_everything: with {true} queued the post succeeds even
        // while the flag is set. With {false} queued and the flag clear, the first post fails and
        // the second succeeds.
        if (!batch_outcomes.empty()) {
            ok = batch_outcomes.front();
            batch_outcomes.pop_front();
        }
        if (!ok) co_return Error::msg("/ingest/batch error 503 Service Unavailable");
        co_return ok_status();
    }
    boost::asio::awaitable<Status> post_snapshot(const Json& s) override {
        calls.push_back("snapshot");
        snapshots.push_back(s);
        if (fail_everything) co_return Error::msg("/ingest/snapshot error 500");
        co_return ok_status();
    }
    boost::asio::awaitable<Status> post_heartbeat(const Json& b) override {
        calls.push_back("heartbeat");
        heartbeats.push_back(b);
        if (fail_everything) co_return Error::msg("/ingest/heartbeat error 500");
        co_return ok_status();
    }
    boost::asio::awaitable<Status> post_config(const std::string&, const Json& config,
                                               const std::optional<Json>& defs) override {
        calls.push_back("config");
        // The optional is kept as it came, so a test can tell a post without definitions from one
        // with an empty object.
        configs.emplace_back(config, defs);
        if (fail_everything) co_return Error::msg("/ingest/config error 500");
        co_return ok_status();
    }
};

}  // namespace velmora::testing
