// The Sentry client: which DSNs it sends to, the envelope layout, what an
// event carries, and that closing it never waits past its time-out.
#include <utility>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include <unistd.h>
#include "logging/log_fatal.hpp"
#include "sentry/sentry.hpp"
#include "support/fake_process.hpp"

namespace velmora::sentry {
namespace {

using namespace std::chrono_literals;

// Tests the Sentry client from the inside out. Parsing, the environment fallback and the envelope
// layout are checked as plain functions, then events are built by a client that has no DSN, and
// the delivery tests send to a fake server process and read back through its control paths what
// arrived. Sending runs in the background, so a test flushes the client or waits for the process
// to end before it looks at the fake. The environment variables and the bound client are shared by
// the whole process, and a test that changes them in this process puts them back.
TEST(SentryDsn, ParsesOnlyDsnsThatMayCarryTheirKey) {
    struct Case {
        const char* dsn;
        const char* envelope_url;  // nullptr: refused
    };
    // The last path segment is the project and whatever stands before it stays in front of api:
    // /sub/path/7/ gives /sub/path/api/7/envelope/. The key is left out of the URL. Plain http
    // passes only for the loopback hosts here.
    const Case cases[] = {
        {"https://abc123@o1.ingest.example.com/42", "https://o1.ingest.example.com/api/42/envelope/"},
        {"https://abc@sentry.example.com:8443/sub/path/7/", "https://sentry.example.com:8443/sub/path/api/7/envelope/"},
        {"http://key@127.0.0.1:9000/5", "http://127.0.0.1:9000/api/5/envelope/"},
        {"http://key@localhost/5", "http://localhost/api/5/envelope/"},
        // The key would cross the network in the clear.
        {"http://key@sentry.example.com/5", nullptr},
        {"https://sentry.example.com/5", nullptr},       // no key
        {"https://key@sentry.example.com/", nullptr},    // no project
        {"https://k%22ey@sentry.example.com/5", nullptr},  // not a plain key
        {"https://key@sentry.example.com/5%0a", nullptr},  // not a plain project id
        {"not a dsn", nullptr},
        {"ftp://key@127.0.0.1/5", nullptr},
    };
    for (const auto& c : cases) {
        auto dsn = parse_sentry_dsn(c.dsn);
        if (c.envelope_url == nullptr) {
            EXPECT_FALSE(dsn.has_value()) << c.dsn;
        } else {
            // Stops the test here, since reading an empty optional on the next line would be
            // undefined.
            ASSERT_TRUE(dsn.has_value()) << c.dsn;
            EXPECT_EQ(dsn->envelope_url(), c.envelope_url) << c.dsn;
        }
    }
}

TEST(SentryEnvironment, UnsetOrInvalidIsUnknown) {
    EXPECT_EQ(environment_or_unknown(std::nullopt), "unknown");
    // A variable that is set but empty is kept as it is; it does not count as unset.
    EXPECT_EQ(environment_or_unknown(std::string()), "");
    EXPECT_EQ(environment_or_unknown(std::string("staging")), "staging");
    // The bytes 0xff and 0xfe never occur in UTF-8, so this value could not go into a JSON event.
    EXPECT_EQ(environment_or_unknown(std::string("\xff\xfe")), "unknown");
}

TEST(SentryEnvelope, ItemLengthCountsPayloadBytes) {
    // In UTF-8 the accented letter takes two bytes and the snowman three, so a count of characters
    // can differ from a count of bytes. The line break must come out escaped, because a raw one is
    // not valid inside a JSON string.
    Json event = {{"event_id", "0123456789abcdef0123456789abcdef"}, {"message", "caf\u00e9 \u2603\nline"}};
    std::string env = build_event_envelope(event);
    ASSERT_EQ(env.back(), '\n');
    auto first = env.find('\n');
    auto second = env.find('\n', first + 1);
    Json header = Json::parse(env.substr(0, first));
    Json item = Json::parse(env.substr(first + 1, second - first - 1));
    // Leaves out the line break at second and the one that ends the envelope. With "{}\n{}\nabc\n"
    // the size is 10 and second is 5, so 10 - 5 - 2 = 3 bytes are taken from index 6: "abc".
    std::string payload = env.substr(second + 1, env.size() - second - 2);
    EXPECT_EQ(header["event_id"], event["event_id"]);
    EXPECT_FALSE(header.contains("dsn"));  // the key stays in the auth header
    EXPECT_EQ(item["type"], "event");
    EXPECT_EQ(item["length"].get<std::size_t>(), payload.size());
    EXPECT_EQ(Json::parse(payload), event);
}

TEST(SentryClient, EventCarriesReleaseEnvironmentTagsAndBreadcrumbs) {
    // Without a DSN the client still collects tags and breadcrumbs and builds events, so the
    // content can be checked without a server.
    SentryClient client(SentryOptions{std::nullopt, "1.0.0", "staging"});
    client.set_tag("source", "modal-executor");
    client.set_tag("job_id", "job-9");
    auto t = std::chrono::system_clock::now();
    client.add_breadcrumb(log::Level::Warn, "velmora::import_job", "heartbeat failed", t);
    log::Field fields[] = {log::field("run", "r1")};
    Json e = client.build_event("velmora::import_job", "boom", fields, t);
    EXPECT_EQ(e["release"], "1.0.0");
    EXPECT_EQ(e["environment"], "staging");
    EXPECT_EQ(e["level"], "error");
    EXPECT_EQ(e["tags"]["source"], "modal-executor");
    EXPECT_EQ(e["tags"]["job_id"], "job-9");
    EXPECT_EQ(e["exception"]["values"][0]["value"], "boom");
    EXPECT_EQ(e["extra"]["run"], "r1");
    ASSERT_EQ(e["breadcrumbs"]["values"].size(), 1u);
    // The log level Warn has to be spelled "warning" in the event.
    EXPECT_EQ(e["breadcrumbs"]["values"][0]["level"], "warning");
    EXPECT_EQ(e["event_id"].get<std::string>().size(), 32u);
    // Each build draws a new id, even at the same time stamp.
    EXPECT_NE(e["event_id"], client.build_event("t", "m", {}, t)["event_id"]);
}

// The official envelope parser reads what we send, byte lengths and all.
TEST(SentryEnvelope, OfficialParserReadsOurEnvelope) {
    const std::string oracle = std::string(VELMORA_SOURCE_DIR) + "/tests/oracle";
    // The check needs node packages that may not be installed, and is then skipped, not failed.
    if (!std::filesystem::exists(oracle + "/node_modules/@sentry/core")) GTEST_SKIP() << "oracle not installed";
    SentryClient client(SentryOptions{std::nullopt, "1.0.0", "ci"});
    client.set_tag("job_id", "job \"7\"");
    client.add_breadcrumb(log::Level::Info, "velmora::import_job", "Job claimed", std::chrono::system_clock::now());
    Json event = client.build_event("velmora::import_job", "caf\u00e9 \u2603\n\"quoted\"", {},
                                    std::chrono::system_clock::now());
    auto dir = std::filesystem::temp_directory_path();
    // The process id keeps test processes that run side by side from sharing these files.
    auto in = dir / ("velmora-envelope-" + std::to_string(::getpid()));
    auto out = dir / ("velmora-envelope-" + std::to_string(::getpid()) + ".json");
    {
        // The stream lives in its own block so that it is flushed and closed before node reads the
        // file; binary mode keeps the byte count true.
        std::ofstream f(in, std::ios::binary);
        f << build_event_envelope(event);
    }
    // The script is named relative to the oracle folder, hence the cd first; if that fails, &&
    // keeps node from running and the status is not zero.
    std::string cmd = "cd '" + oracle + "' && node sentry_check.mjs parse < '" + in.string() + "' > '" +
                      out.string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::ifstream r(out);
    Json parsed = Json::parse(std::string(std::istreambuf_iterator<char>(r), {}));
    std::filesystem::remove(in);
    std::filesystem::remove(out);
    // The script prints a pair: the envelope header, then the list of items, each again a pair of
    // item header and payload.
    EXPECT_EQ(parsed[0]["event_id"], event["event_id"]);
    ASSERT_EQ(parsed[1].size(), 1u);
    EXPECT_EQ(parsed[1][0][0]["type"], "event");
    // The parser hands the payload over as the bytes the length covered.
    Json payload = parsed[1][0][1];
    if (payload.is_string()) payload = Json::parse(payload.get<std::string>());
    EXPECT_EQ(payload, event);
}

// GoogleTest makes a new fixture object for each test, so each has a fake of its own and never
// counts envelopes another test sent.
class SentryDelivery : public ::testing::Test {
protected:
    // The key and the project are repeated in dsn() and must be changed together.
    testing::FakeProcess fake{"fake_sentry.py", {"--key", "pubkey", "--project", "17"}};

    std::string dsn() const { return "http://pubkey@127.0.0.1:" + std::to_string(fake.port()) + "/17"; }
    Json envelopes() { return Json::parse(fake.control("GET", "/_fake/envelopes", "")); }
};

TEST_F(SentryDelivery, SentEventsArriveAndFlushWaitsForThem) {
    SentryClient client(SentryOptions{parse_sentry_dsn(dsn()), "1.0.0", "test"});
    client.set_tag("job_id", "j1");
    client.capture_error("velmora::import_job", "first", {}, std::chrono::system_clock::now());
    client.capture_error("velmora::import_job", "second", {}, std::chrono::system_clock::now());
    // Without the flush the fake could be asked before both events have reached it.
    EXPECT_TRUE(client.flush(10s));
    Json got = envelopes();
    ASSERT_EQ(got.size(), 2u);
    // A set, because the test does not depend on the order in which the events arrive.
    std::set<std::string> messages;
    for (const auto& env : got) {
        const Json& event = env["items"][0]["payload"];
        messages.insert(event["exception"]["values"][0]["value"].get<std::string>());
        EXPECT_EQ(event["tags"]["job_id"], "j1");
    }
    EXPECT_EQ(messages, (std::set<std::string>{"first", "second"}));
}

TEST_F(SentryDelivery, CloseGivesUpAfterItsTimeOut) {
    // Sentry holds every reply for a minute; the client must not.
    fake.control("POST", "/_fake/script", R"({"steps": [{"delay": 60}, {"delay": 60}]})");
    // The last option is the time-out for closing, far shorter than the scripted delay.
    SentryOptions options{parse_sentry_dsn(dsn()), "1.0.0", "test", 300ms};
    auto client = std::make_unique<SentryClient>(options);
    client->capture_error("t", "slow", {}, std::chrono::system_clock::now());
    auto start = std::chrono::steady_clock::now();
    client->close();
    client.reset();
    // The destructor is timed too. The limit leaves a slow machine plenty of room above 300ms, yet
    // stays well under the 60 seconds a client waiting for the reply would take.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

TEST_F(SentryDelivery, UnreachableSentryLosesTheEventQuietly) {
    fake.control("POST", "/_fake/down", R"({"down": true})");
    SentryClient client(SentryOptions{parse_sentry_dsn(dsn()), "1.0.0", "test"});
    client.capture_error("t", "lost", {}, std::chrono::system_clock::now());
    // True means that nothing is left to send, not that the event was delivered.
    EXPECT_TRUE(client.flush(10s));
    EXPECT_TRUE(envelopes().empty());
}

TEST_F(SentryDelivery, ForwardingSendsErrorsWithTheBreadcrumbsBefore) {
    auto client = std::make_shared<SentryClient>(SentryOptions{parse_sentry_dsn(dsn()), "1.0.0", "test"});
    auto layer = forwarding_layer();
    auto now = std::chrono::system_clock::now();
    // Nothing is bound yet: the layer does nothing.
    layer->on_event(log::LogEvent{now, log::Level::Error, "t", "unbound", {}});
    bind_client(client);
    layer->on_event(log::LogEvent{now, log::Level::Debug, "t", "debug is ignored", {}});
    layer->on_event(log::LogEvent{now, log::Level::Info, "t", "claimed", {}});
    layer->on_event(log::LogEvent{now, log::Level::Warn, "t", "heartbeat failed", {}});
    layer->on_event(log::LogEvent{now, log::Level::Error, "velmora::import_job", "it broke", {}});
    // Unbinds before any assertion can leave the test, so later tests find no client. The local
    // pointer keeps this one alive for the flush.
    bind_client(nullptr);
    ASSERT_TRUE(client->flush(10s));
    Json got = envelopes();
    ASSERT_EQ(got.size(), 1u);
    const Json& event = got[0]["items"][0]["payload"];
    EXPECT_EQ(event["exception"]["values"][0]["value"], "it broke");
    const Json& crumbs = event["breadcrumbs"]["values"];
    // Only Info and Warn became breadcrumbs: Debug was dropped, and the error is the event itself.
    ASSERT_EQ(crumbs.size(), 2u);
    EXPECT_EQ(crumbs[0]["message"], "claimed");
    EXPECT_EQ(crumbs[1]["level"], "warning");
}

TEST_F(SentryDelivery, FatalFailureIsSentBeforeTheProcessEnds) {
    // Forked, not re-run: the child must report to this test's fake.
    GTEST_FLAG_SET(death_test_style, "fast");
    // Worked out before the fork, so the child gets the port of the parent's fake. The variables
    // the child sets do not reach this process.
    const std::string url = dsn();
    EXPECT_EXIT(
        {
            ::setenv("SENTRY_DSN", url.c_str(), 1);
            ::setenv("ENVIRONMENT", "ci", 1);
            auto guard = init_error_reporting();
            tag_scope("source", "modal-executor");
            tag_scope("job_id", "job-7");
            fatal_error("invariant broken");
        },
        ::testing::ExitedWithCode(kFatalExitStatus), "fatal error: invariant broken");
    // EXPECT_EXIT returns once the child has ended, so whatever the fake holds now was sent before
    // that.
    Json got = envelopes();
    ASSERT_EQ(got.size(), 1u);
    const Json& event = got[0]["items"][0]["payload"];
    EXPECT_EQ(event["exception"]["values"][0]["value"], "invariant broken");
    EXPECT_EQ(event["release"], "1.0.0");
    EXPECT_EQ(event["environment"], "ci");
    // Compares the whole object, so an extra tag would fail too.
    EXPECT_EQ(event["tags"], (Json{{"job_id", "job-7"}, {"source", "modal-executor"}}));
}

TEST(SentryInit, EmptyDsnMakesNoClient) {
    ::setenv("SENTRY_DSN", "", 1);
    // An empty variable counts as unset here: there is no guard and nothing is bound.
    EXPECT_FALSE(init_error_reporting().has_value());
    EXPECT_EQ(bound_client(), nullptr);
    ::unsetenv("SENTRY_DSN");
    EXPECT_FALSE(init_error_reporting().has_value());
}

TEST(SentryInit, BadDsnMakesAClientThatSendsNothing) {
    ::setenv("SENTRY_DSN", "https://no-project@example.invalid", 1);
    {
        auto guard = init_error_reporting();
        ASSERT_TRUE(guard.has_value());
        // The URL has no project, so it is refused and the client is left without a DSN, though it
        // is still bound and takes tags.
        EXPECT_FALSE(guard->client()->options().dsn.has_value());
        EXPECT_EQ(bound_client(), guard->client());
        tag_scope("job_id", "x");
    }
    // The end of the block destroyed the guard, which unbinds the client.
    EXPECT_EQ(bound_client(), nullptr);
    ::unsetenv("SENTRY_DSN");
}

}  // namespace
}  // namespace velmora::sentry
