#include "common/secret_redaction.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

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

// A service that quotes a request hands a credential back encoded: each form
// goes, alone or amid other text, and the short-key rule reads the
// neighbours through the escapes.
TEST(SecretRedaction, RemovesEveryEncodedForm) {
    const std::string key = "wandb+key/c47e21=Zq";  // base64: d2FuZGIra2V5L2M0N2UyMT1acQ==
    const std::string spaced = "p w+\"q\\";          // a space, a plus, a quote, a backslash
    const std::string wide = "cl\xc3\xa9-\xf0\x9f\x94\x91-0042";  // é and U+1F511
    struct Case {
        std::string secret, text, want;
    };
    const Case cases[] = {
        // Percent-encoded, upper- and lower-case hex, partly encoded.
        {key, "u=wandb%2Bkey%2Fc47e21%3DZq&x", "u=<redacted>&x"},
        {key, "u=wandb%2bkey%2fc47e21%3dZq&x", "u=<redacted>&x"},
        {key, "/wandb%2Bkey/c47e21=Zq/", "/<redacted>/"},
        {key, "%77%61%6E%64%62%2B%6B%65%79%2F%63%34%37%65%32%31%3D%5A%71", "<redacted>"},
        // JSON-escaped: "\/", "\u002b" in either case, every character as \u.
        {key, R"({"k":"wandb\u002bkey\/c47e21\u003dZq"})", R"({"k":"<redacted>"})"},
        {key, R"({"k":"wandb\u002Bkey\/c47e21=Zq"})", R"({"k":"<redacted>"})"},
        {key, R"("\u0077\u0061ndb+key\/c47e21=Zq")", R"("<redacted>")"},
        // base64 of the key: standard, unpadded, URL-safe; and encoded again.
        {key, "token d2FuZGIra2V5L2M0N2UyMT1acQ== end", "token <redacted> end"},
        {key, "token d2FuZGIra2V5L2M0N2UyMT1acQ end", "token <redacted> end"},
        {key, "token d2FuZGIra2V5L2M0N2UyMT1acQ%3D%3D end", "token <redacted> end"},
        {key, "t=d2FuZGIra2V5L2M0N2UyMT1acQ&", "t=<redacted>&"},
        {"\xfb\xff\xbf-x", "b64 -_-_LXg and +/+/LXg", "b64 <redacted> and <redacted>"},
        // Characters JSON and forms escape by their own letters.
        {spaced, R"(["p w+\"q\\"])", R"(["<redacted>"])"},
        {spaced, "q=p+w%2B%22q%5C&", "q=<redacted>&"},
        // Beyond ASCII: raw, per byte in a URL, one \u (or a surrogate pair).
        {wide, "k=cl%C3%A9-%F0%9F%94%91-0042.", "k=<redacted>."},
        {wide, R"({"k":"cl\u00e9-\ud83d\udd11-0042"})", R"({"k":"<redacted>"})"},
        {wide, R"({"k":"cl\u00E9-\uD83D\uDD11-0042"})", R"({"k":"<redacted>"})"},
        // A near miss stays: one character off, a lone surrogate, a cut escape.
        {key, "wandb%2Bkey%2Fc47e21%3DZr", "wandb%2Bkey%2Fc47e21%3DZr"},
        {wide, R"(cl\u00e9-\ud83d-0042)", R"(cl\u00e9-\ud83d-0042)"},
        {key, "wandb%2Bkey%2Fc47e21%3", "wandb%2Bkey%2Fc47e21%3"},
        // A short key encoded counts only as a word of its own, its
        // neighbours read through their escapes.
        {"acc", "val_acc", "val_<redacted>"},
        {"acc", "val%5Facc %61cc", "val%5F<redacted> <redacted>"},
        {"acc", "x%41acc acc%41 \\u0061acc", "x%41acc acc%41 \\u0061acc"},
        {"acc", R"("line\nacc\t")", R"("line\n<redacted>\t")"},
        {"acc", "YWNj YWNjYWNj", "<redacted> YWNjYWNj"},
    };
    for (const auto& c : cases) {
        const std::string secrets[] = {c.secret};
        EXPECT_EQ(redact_secrets_in(c.text, secrets), c.want) << c.text;
    }
}

// A credential's own backslash reads as itself or as half of "\\": a run of
// them is matched by carrying each text position once, not by trying every
// way (which took the fuzzer's 28 backslashes against 80 of them past any
// time limit). Each match reads the most it can as escapes.
TEST(SecretRedaction, RunsOfCharactersThatReadTwoWaysEnd) {
    const std::string secrets[] = {std::string(24, '\\')};
    const std::string text = std::string(4000, '\\') + "X";
    std::string want;
    for (int i = 0; i < 4000 / 48; ++i) want += kRedacted;
    want += std::string(4000 % 48, '\\') + "X";
    EXPECT_EQ(redact_secrets_in(text, secrets), want);
}

// Once remembered, a credential leaves the text that comes from outside;
// nothing else is touched: shown text only has its controls escaped.
TEST(SecretRedaction, RememberedSecretsLeaveOutsideTextOnly) {
    const std::string pw = "ch-p4ssw0rd-remembered-here";
    EXPECT_EQ(redact_outside_text("Code: 516 " + pw), "Code: 516 " + pw);
    remember_secret(pw);
    remember_secret(pw);
    remember_secret("");
    EXPECT_EQ(redact_outside_text("Code: 516 " + pw), "Code: 516 <redacted>");
    EXPECT_EQ(redact_outside_text("Code: 516 ch-p4ssw0rd%2Dremembered-here"), "Code: 516 <redacted>");
    EXPECT_EQ(visible_text("run " + pw + "\x1b[2J"), "run " + pw + "\\x1b[2J");
}

}  // namespace
}  // namespace velmora
