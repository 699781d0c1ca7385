/*
 * Checks how replies of the ingest service are decoded and how batch ids are built, feeding
 * literal text straight to the functions with no process or network behind them. Two decoders are
 * strict about fields and types, while the presign parser is looser and reports a member of the
 * wrong type as missing. Errors are compared as whole display strings, so their wording is part of
 * what is pinned. Text that is not JSON is expected to fail with the message parse_json gives for
 * the same body, which ties the decoders to the library's wording without copying it here. The
 * cases share no state, so their order does not matter.
 */
#include "cloud/ingest_replies.hpp"

#include <gtest/gtest.h>

#include "cloud/run_config.hpp"
#include "json/json_read.hpp"
#include "basics/sha256.hpp"

namespace velmora {
namespace {

struct DecodeCase {
    const char* body;
    const char* error;  // nullptr: decodes
};

// The generation cases sit on both sides of the u32 limit: 4294967295 decodes, 4294967296 and -1
// are invalid values. A number written with a fraction or exponent counts as floating point even
// when it is whole, so 1E2 is refused as `100.0`. Unknown members are ignored, but a field the
// decoder reads may appear only once, even with the same value twice.
TEST(InitRunResponse, StrictDecoding) {
    for (DecodeCase c : {
             DecodeCase{R"({"ok":true,"generation":3,"externalId":"e","storageKey":"k","extra":[1,2]})", nullptr},
             DecodeCase{R"( {"ok":true,"generation":4294967295,"externalId":"e","storageKey":"k"} )", nullptr},
             DecodeCase{R"({"ok":true,"generation":3,"storageKey":"k"})", "missing field `externalId`"},
             DecodeCase{R"({"ok":true,"generation":3,"externalId":null,"storageKey":"k"})",
                        "invalid type: null, expected a string"},
             DecodeCase{R"({"ok":true,"generation":4294967296,"externalId":"e","storageKey":"k"})",
                        "invalid value: integer `4294967296`, expected u32"},
             DecodeCase{R"({"ok":true,"generation":-1,"externalId":"e","storageKey":"k"})",
                        "invalid value: integer `-1`, expected u32"},
             DecodeCase{R"({"ok":true,"generation":1.5,"externalId":"e","storageKey":"k"})",
                        "invalid type: floating point `1.5`, expected u32"},
             DecodeCase{R"({"ok":true,"ok":false,"generation":1,"externalId":"e","storageKey":"k"})",
                        "duplicate field `ok`"},
             DecodeCase{R"({"ok":"yes","generation":1,"externalId":"e","storageKey":"k"})",
                        "invalid type: string \"yes\", expected a boolean"},
             DecodeCase{R"({"ok":true,"generation":"3","externalId":"e","storageKey":"k"})",
                        "invalid type: string \"3\", expected u32"},
             DecodeCase{R"({"ok":true,"generation":true,"externalId":"e","storageKey":"k"})",
                        "invalid type: boolean `true`, expected u32"},
             DecodeCase{R"({"ok":true,"generation":1E2,"externalId":"e","storageKey":"k"})",
                        "invalid type: floating point `100.0`, expected u32"},
             DecodeCase{R"({"ok":true,"generation":[3],"externalId":"e","storageKey":"k"})",
                        "invalid type: sequence, expected u32"},
             DecodeCase{R"({"ok":true,"generation":3,"externalId":{},"storageKey":"k"})",
                        "invalid type: map, expected a string"},
             DecodeCase{R"({"ok":true,"generation":3,"externalId":"e","storageKey":-0})",
                        "invalid type: integer `0`, expected a string"},
             DecodeCase{R"({"ok":null,"generation":3,"externalId":"e","storageKey":"k"})",
                        "invalid type: null, expected a boolean"},
             DecodeCase{R"({"ok":true,"generation":3,"externalId":"e","storageKey":"k","storageKey":"k"})",
                        "duplicate field `storageKey`"},
             // A repeated name no reader asks for is passed over.
             DecodeCase{R"({"ok":true,"generation":3,"externalId":"e","storageKey":"k","x":1,"x":[{},{}]})",
                        nullptr},
             DecodeCase{"[]", "invalid type: sequence, expected a map"},
             DecodeCase{R"("k")", "invalid type: string \"k\", expected a map"},
             DecodeCase{"null", "invalid type: null, expected a map"},
             DecodeCase{"-1", "invalid type: integer `-1`, expected a map"},
         }) {
        auto r = decode_init_run_response(c.body);
        if (c.error == nullptr) {
            EXPECT_TRUE(r.ok()) << c.body << ": " << r.error().display();
        } else {
            // ASSERT rather than EXPECT, because the next line reads the error, which a decoded
            // reply does not have. A failure here ends the whole test, so later cases do not run.
            ASSERT_FALSE(r.ok()) << c.body;
            EXPECT_EQ(r.error().display(), c.error) << c.body;
        }
    }
    // Not JSON: the JSON library's own words.
    for (const char* body : {R"({"ok":true,"generation":1,"externalId":"e","storageKey":"k"} x)", "", "{\"ok\":1e999}"}) {
        auto r = decode_init_run_response(body);
        ASSERT_FALSE(r.ok()) << body;
        // The expected text comes from parsing the same body, with no prefix added by the decoder.
        // For 1e999 this means the number's overflow is reported, not that `ok` has the wrong
        // type.
        EXPECT_EQ(r.error().display(), parse_json(body).error().display()) << body;
    }
}

// An absent snapshot_ok and an explicit null both give an empty optional, whereas false is kept as
// a set value. Only `ok` is required.
TEST(IngestWriteResponse, SnapshotOkIsOptional) {
    auto a = decode_ingest_write_response(R"({"ok":true})");
    ASSERT_TRUE(a.ok());
    EXPECT_FALSE(a->snapshot_ok.has_value());
    auto b = decode_ingest_write_response(R"({"ok":true,"snapshot_ok":null})");
    ASSERT_TRUE(b.ok());
    EXPECT_FALSE(b->snapshot_ok.has_value());
    auto c = decode_ingest_write_response(R"({"ok":false,"snapshot_ok":false})");
    ASSERT_TRUE(c.ok());
    // Comparing with a filled optional tells a reported false from no report at all: an empty
    // optional is not equal to it.
    EXPECT_EQ(c->snapshot_ok, std::optional<bool>(false));
    auto d = decode_ingest_write_response(R"({"snapshot_ok":true})");
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().display(), "missing field `ok`");
}

// Unlike the strict decoders, a repeated member takes its last value, so put_url "a" gives way to
// the later one, whose escapes become the UTF-8 bytes of é and a plain slash. Empty strings are
// accepted. put_url is looked at first, so `{}` names it and not s3_key.
TEST(PresignResponse, MembersTakenAsTheLibraryReadsThem) {
    // Recognised below by its address, not its text, so cases must use this constant and not a
    // copy of the words.
    static constexpr const char* kNotJson = "(the JSON library's words)";
    struct Case {
        const char* body;
        const char* error;  // nullptr: read, as put_url and s3_key below
        const char* put_url = "";
        const char* s3_key = "";
    };
    for (const Case& c : {
             Case{R"({"put_url":"u","s3_key":"k"})", nullptr, "u", "k"},
             Case{R"({"put_url":"a","s3_key":"k","put_url":"u\u00e9\/"})", nullptr, "u\xc3\xa9/", "k"},
             Case{R"( {"s3_key":"","put_url":"","x":[{},[],0,1E5]} )", nullptr, "", ""},
             Case{R"({"put_url":"u","s3_key":7})", "Missing s3_key in presign response"},
             Case{R"({"put_url":"u","s3_key":null})", "Missing s3_key in presign response"},
             Case{R"({"put_url":1,"s3_key":"k"})", "Missing put_url in presign response"},
             Case{"{}", "Missing put_url in presign response"},
             Case{"[1]", "Missing put_url in presign response"},
             Case{R"("put_url")", "Missing put_url in presign response"},
             // Not JSON: the JSON library's own words.
             Case{"{oops", kNotJson},
             Case{R"({"put_url":"u","s3_key":"k"} x)", kNotJson},
             Case{"{\"put_url\":\"u\",\"s3_key\":\"k\"}\n\n{", kNotJson},
         }) {
        auto r = parse_presign_response(c.body, "Bad presign");
        if (c.error != nullptr) {
            ASSERT_FALSE(r.ok()) << c.body;
            // The caller's "Bad presign" prefix appears only when the body is not JSON; a missing
            // member is reported without it.
            const std::string words = c.error != kNotJson ? std::string(c.error)
                                                          : "Bad presign: error decoding response body: " +
                                                                parse_json(c.body).error().display();
            EXPECT_EQ(r.error().display(), words) << c.body;
            continue;
        }
        ASSERT_TRUE(r.ok()) << c.body << ": " << r.error().display();
        EXPECT_EQ(r->put_url, c.put_url) << c.body;
        EXPECT_EQ(r->s3_key, c.s3_key) << c.body;
    }
}

// The id is "ingest:", the table name, a colon and the SHA-256 in hex of the three arguments
// joined by NUL bytes.
TEST(BatchId, ByteLayout) {
    EXPECT_EQ(ingest_batch_id("abc", "datapoints_raw", ""),
              "ingest:datapoints_raw:4560858848f2f5c087c959ef387946d2c43834806634ad9caccfe58fa477bf2c");
    // The NULs are appended as single characters because a string built from a literal would stop
    // at the first one.
    std::string layout = std::string("abc") + '\0' + "histograms_raw" + '\0' + "x\ty\n";
    EXPECT_EQ(ingest_batch_id("abc", "histograms_raw", "x\ty\n"), "ingest:histograms_raw:" + sha256_hex(layout));
    // Digests computed independently (Python's hashlib) over the same layout.
    EXPECT_EQ(ingest_batch_id("storage-1", "histograms_raw", "storage-1\th\t1\t[0,1]\t[3]\t1.000\n"),
              "ingest:histograms_raw:38c75932108bc7ce10b77d7af35629071bd472fc3ebf6d427ab8db079defd609");
    EXPECT_EQ(ingest_batch_id("cl\xc3\xa9", "datapoints_raw", "k\tloss\t1\t0.5\t1.000\n"),
              "ingest:datapoints_raw:81d07849c37432b34f86f8e1fa74100a2b8d7bc9d86bd58ee2e9fb5b25853192");
    EXPECT_NE(ingest_batch_id("abc", "datapoints_raw", ""), ingest_batch_id("abc", "histograms_raw", ""));
    // These ids share their readable prefix, so only the digest can tell them apart: first by the
    // first argument, then by the payload.
    EXPECT_NE(ingest_batch_id("abd", "datapoints_raw", "p"), ingest_batch_id("abc", "datapoints_raw", "p"));
    EXPECT_NE(ingest_batch_id("abc", "datapoints_raw", "q"), ingest_batch_id("abc", "datapoints_raw", "p"));
}

}  // namespace
}  // namespace velmora
