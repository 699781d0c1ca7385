#include <gtest/gtest.h>

#include "json/json_read.hpp"
#include "secrets/secret_redaction.hpp"
#include "watch/convex_client.hpp"
#include "watch/convex_protocol.hpp"
#include "watch/convex_runs.hpp"
#include "watch_test_runs.hpp"

namespace velmora {
namespace {

ConvexServerMessage decode_ok(const std::string& text, TransitionChunks& chunks) {
    auto m = decode_convex_server_message(text, chunks);
    EXPECT_TRUE(m) << text << ": " << (m ? "" : m.error().display());
    return m ? *m : ConvexServerMessage{};
}

TEST(ConvexProtocol, TransitionResults) {
    TransitionChunks chunks;
    auto m = decode_ok(R"({"type":"Transition","startVersion":{"querySet":0,"ts":"AAAAAAAAAAA=","identity":0},
        "endVersion":{"querySet":1,"ts":"AQAAAAAAAAA=","identity":0},"modifications":[
        {"type":"QueryUpdated","queryId":0,"value":[{"n":12}],"logLines":[],"journal":null},
        {"type":"QueryFailed","queryId":1,"errorMessage":"boom","logLines":[],"journal":null},
        {"type":"QueryFailed","queryId":2,"errorMessage":"app","errorData":{"code":1},"logLines":[],"journal":null},
        {"type":"QueryRemoved","queryId":3}]})",
                       chunks);
    ASSERT_EQ(m.type, ConvexServerMessage::Type::Transition);
    ASSERT_EQ(m.updates.size(), 3u);
    EXPECT_EQ(m.updates[0].result.kind, ConvexResult::Kind::Value);
    EXPECT_EQ(convex_value_text(m.updates[0].result.value), R"([{"n":12.0}])");
    EXPECT_EQ(m.updates[1].result.kind, ConvexResult::Kind::Error);
    EXPECT_EQ(m.updates[1].result.message, "boom");
    EXPECT_EQ(m.updates[2].result.kind, ConvexResult::Kind::AppError);
    EXPECT_EQ(m.removed, std::vector<std::uint64_t>{3});

    EXPECT_EQ(decode_ok(R"({"type":"Ping"})", chunks).type, ConvexServerMessage::Type::Ping);
    auto fatal = decode_ok(R"({"type":"FatalError","error":"bye"})", chunks);
    EXPECT_EQ(fatal.type, ConvexServerMessage::Type::FatalError);
    EXPECT_EQ(fatal.error, "bye");
    EXPECT_EQ(decode_ok(R"({"type":"MutationResponse","requestId":1})", chunks).type,
              ConvexServerMessage::Type::Ignored);
}

TEST(ConvexProtocol, ChunkedTransition) {
    std::string whole = R"({"type":"Transition","modifications":[{"type":"QueryUpdated","queryId":0,"value":null}]})";
    auto chunk = [&](int part, std::string text, const char* id = "t1") {
        Json c = {{"type", "TransitionChunk"}, {"chunk", text}, {"partNumber", part}, {"totalParts", 2},
                  {"transitionId", id}};
        return json_compact(c);
    };
    TransitionChunks chunks;
    EXPECT_EQ(decode_ok(chunk(0, whole.substr(0, 20)), chunks).type, ConvexServerMessage::Type::Ignored);
    auto m = decode_ok(chunk(1, whole.substr(20)), chunks);
    EXPECT_EQ(m.type, ConvexServerMessage::Type::Transition);
    ASSERT_EQ(m.updates.size(), 1u);
    TransitionChunks fresh;
    EXPECT_FALSE(decode_convex_server_message(chunk(1, "x"), fresh));  // out of order
}

// A series holds at most kConvexMessageBytes across its parts: the part
// that would pass it fails, as does a total that more parts than bytes
// allowed could not fill, and what was held is let go.
TEST(ConvexProtocol, ChunkSeriesIsBounded) {
    auto chunk = [](std::uint64_t part, std::uint64_t total, const std::string& text) {
        Json c = {{"type", "TransitionChunk"}, {"chunk", text}, {"partNumber", part}, {"totalParts", total},
                  {"transitionId", "t1"}};
        return json_compact(c);
    };
    const std::string quarter(kConvexMessageBytes / 4, 'x');
    TransitionChunks chunks;
    for (std::uint64_t part = 0; part < 4; ++part) decode_ok(chunk(part, 8, quarter), chunks);
    EXPECT_EQ(chunks.text.size(), kConvexMessageBytes);
    auto past = decode_convex_server_message(chunk(4, 8, "x"), chunks);
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error().display(), "transition larger than 16 MiB");
    EXPECT_TRUE(chunks.text.empty());

    TransitionChunks fresh;
    EXPECT_FALSE(decode_convex_server_message(chunk(0, std::uint64_t(kConvexMessageBytes) + 1, "x"), fresh));
    EXPECT_EQ(decode_ok(chunk(0, kConvexMessageBytes, "x"), fresh).type, ConvexServerMessage::Type::Ignored);
}

TEST(ConvexProtocol, MalformedMessagesFail) {
    for (const char* bad : {"", "[]", "{}", R"({"type":1})", R"({"type":"Transition"})",
                            R"({"type":"Transition","modifications":[{"type":"QueryUpdated"}]})",
                            R"({"type":"Transition","modifications":[{"type":"QueryUpdated","queryId":-1,"value":1}]})",
                            R"({"type":"Transition","modifications":[{"type":"Nope","queryId":1}]})",
                            R"({"type":"FatalError"})"}) {
        TransitionChunks chunks;
        EXPECT_FALSE(decode_convex_server_message(bad, chunks)) << bad;
    }
}

TEST(ConvexProtocol, ClientMessages) {
    Json add = *parse_json(encode_convex_add_query(0, 0, "runs:getForAgent", Json{{"apiKey", "k"}, {"externalId", "r"}}));
    EXPECT_EQ(json_compact(add),
              R"({"type":"ModifyQuerySet","baseVersion":0,"newVersion":1,"modifications":[{"type":"Add","queryId":0,"udfPath":"runs:getForAgent","args":[{"apiKey":"k","externalId":"r"}]}]})");
    Json connect = *parse_json(encode_convex_connect("s", 0, 5));
    EXPECT_EQ(connect["type"], "Connect");
    EXPECT_TRUE(connect["lastCloseReason"].is_null());
}

TEST(ConvexEndpoint, UrlsAndLoopback) {
    auto plain = convex_endpoint("http://127.0.0.1:8080/");
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->tls);
    EXPECT_EQ(plain->port, "8080");
    EXPECT_EQ(plain->target, "/api/1.48.0/sync");
    auto tls = convex_endpoint("https://happy-otter-123.convex.cloud/prefix");
    ASSERT_TRUE(tls);
    EXPECT_TRUE(tls->tls);
    EXPECT_EQ(tls->port, "443");
    EXPECT_EQ(tls->target, "/prefix/api/1.48.0/sync");
    EXPECT_FALSE(convex_endpoint(""));
    EXPECT_FALSE(convex_endpoint("ftp://x"));
    // The error shows the URL, never a password written into it.
    auto bad = convex_endpoint("http://usr:pw5ecret@h:99999/");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().display(), "invalid URL: http://h:99999/");
    auto with_user = convex_endpoint("http://usr:pw5ecret@127.0.0.1:8080/");
    ASSERT_TRUE(with_user);
    EXPECT_EQ(with_user->host, "127.0.0.1");
    for (const char* h : {"localhost", "127.0.0.1", "127.9.9.9", "::1", "[::1]"}) EXPECT_TRUE(is_loopback_host(h)) << h;
    for (const char* h : {"example.com", "10.0.0.1", "128.0.0.1", "localhost.evil"}) EXPECT_FALSE(is_loopback_host(h)) << h;
}

TEST(ConvexRuns, ResultsToRuns) {
    ConvexResult error{ConvexResult::Kind::Error, nullptr, {}, "bad"};
    EXPECT_EQ(runs_from_convex_result(error, std::nullopt).error().display(),
              "Convex query returned an error for runs:listMineForAgent: bad");
    ConvexResult app{ConvexResult::Kind::AppError, nullptr, {}, "nope"};
    EXPECT_EQ(runs_from_convex_result(app, "r").error().display(),
              "Convex query returned an application error for runs:getForAgent: nope");
    ConvexResult null_value{ConvexResult::Kind::Value, nullptr, testing::in_place(Json()), ""};
    EXPECT_TRUE(runs_from_convex_result(null_value, "r")->empty());
    ConvexResult object{ConvexResult::Kind::Value, nullptr, testing::in_place(Json::object()), ""};
    EXPECT_EQ(runs_from_convex_result(object, std::nullopt).error().display(),
              "Failed to parse Convex response for runs:listMineForAgent: invalid type: map, expected a sequence");
    EXPECT_EQ(runs_from_convex_result(object, "r").error().display(),
              "Failed to parse Convex response for runs:getForAgent: missing field `externalId`");

    auto args = convex_args_with_api_key("key", {{"limit", Json(500)}, {"limit", Json(7)}});
    ASSERT_TRUE(args);
    EXPECT_EQ(json_compact(*args), R"({"apiKey":"key","limit":7.0})");
    EXPECT_EQ(convex_args_with_api_key("k", {{"bad", Json{{"$x", 1}}}}).error().display(),
              "Invalid Convex argument for bad: field name \"$x\" starts with a '$'");
    // The deployment's message is outside text: the key it quotes back is
    // taken out where it comes in.
    remember_secret("agent-key-5c0e1d");
    ConvexResult echoed{ConvexResult::Kind::Error, nullptr, {}, "arg {apiKey: \"agent-key-5c0e1d\"} agent-key-5c0e1d"};
    EXPECT_EQ(runs_from_convex_result(echoed, std::nullopt).error().display(),
              "Convex query returned an error for runs:listMineForAgent: arg {apiKey: \"<redacted>\"} <redacted>");
}

}  // namespace
}  // namespace velmora
