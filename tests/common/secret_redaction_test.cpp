#include "common/secret_redaction.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json_write.hpp"
#include "common/visible_text.hpp"

namespace velmora {
namespace {

// A real key is removed wherever a service puts it back; a key too short to
// be told from a piece of a word only where it stands alone.
TEST(SecretRedaction, RemovesWholeTokensAndEveryLongKey) {
    const std::string key = "vm_live_0123456789abcdef";
    const std::string basic = "YXBpOnZtX2xpdmVfMDEyMzQ1Njc4OWFiY2RlZg==";  // "api:" + key
    struct Case {
        std::vector<std::string> secrets;
        std::string text, want;
    };
    const Case cases[] = {
        // A one-byte key leaves ordinary words alone, and goes where it stands.
        {{"k"}, "unknown variant `k`", "unknown variant `<redacted>`"},
        {{"k"}, "key=k&kind=run", "key=<redacted>&kind=run"},
        {{"k"}, "{\"api_key\":\"k\"} k", "{\"api_key\":\"<redacted>\"} <redacted>"},
        {{"k"}, "k", "<redacted>"},
        {{"caf"}, "caf\xc3\xa9 caf.", "caf\xc3\xa9 <redacted>."},
        {{"ab12"}, "ab123 xab12 ab12_x", "ab123 xab12 <redacted>_x"},
        // A long key, in a JSON string, a query, glued to an encoded colon,
        // quoted, followed by punctuation, twice in a row.
        {{key}, "{\"detail\":\"bad key " + key + "\"}", "{\"detail\":\"bad key <redacted>\"}"},
        {{key}, "https://h/x?api_key=" + key + "&a=1", "https://h/x?api_key=<redacted>&a=1"},
        {{key}, "api%3A" + key + ", '" + key + "'.", "api%3A<redacted>, '<redacted>'."},
        {{key}, key + key, "<redacted><redacted>"},
        // The Basic form, and the longest credential first.
        {{key, basic}, "Authorization: Basic " + basic, "Authorization: Basic <redacted>"},
        {{"abcdefgh", "abcdefgh12345678"}, "x abcdefgh12345678 abcdefgh", "x <redacted> <redacted>"},
        {{"", "pw"}, "no credential here", "no credential here"},
    };
    for (const auto& c : cases) EXPECT_EQ(redact_secrets_in(c.text, c.secrets), c.want) << c.text;
}

// Once remembered, a credential leaves every string of a document, nested
// or not, and every text the process shows.
TEST(SecretRedaction, RememberedSecretsLeaveTextsAndDocuments) {
    const std::string pw = "ch-p4ssw0rd-remembered-here";
    EXPECT_EQ(redact_secrets("Code: 516 " + pw), "Code: 516 " + pw);
    remember_secret(pw);
    remember_secret(pw);
    remember_secret("");
    EXPECT_EQ(redact_secrets("Code: 516 " + pw), "Code: 516 <redacted>");
    EXPECT_EQ(visible_text("Code: 516 " + pw + "\x1b[2J"), "Code: 516 <redacted>\\x1b[2J");
    Json doc = Json::object();
    doc["events"] = Json::array({Json::object({{"message", "failed: " + pw}, {"n", 3}})});
    doc["error"] = pw;
    redact_secrets_in_json(doc);
    EXPECT_EQ(json_compact(doc), R"({"events":[{"message":"failed: <redacted>","n":3}],"error":"<redacted>"})");
}

}  // namespace
}  // namespace velmora
