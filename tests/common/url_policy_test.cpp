// Which URLs may carry a credential.
#include <gtest/gtest.h>

#include "net/url_policy.hpp"

namespace velmora {
namespace {

TEST(UrlPolicyTest, HttpsAnywherePlainHttpOnlyToThisMachine) {
    struct Case {
        const char* url;
        const char* error;  // nullptr: accepted
    };
    const Case cases[] = {
        {"https://api.axiom.co", nullptr},
        {"https://example.com:8443/base/", nullptr},
        {"http://127.0.0.1:8080", nullptr},
        {"http://localhost/x", nullptr},
        {"http://[::1]:9000", nullptr},
        {"http://example.com", "plain http is only allowed to a loopback host"},
        {"http://127.0.0.1.example.com", "plain http is only allowed to a loopback host"},
        {"ftp://127.0.0.1", "unsupported URL scheme `ftp`"},
        {"not a url", "invalid URL"},
        {"", "invalid URL"},
    };
    for (const auto& c : cases) {
        Status s = check_credential_url(c.url);
        if (c.error == nullptr) {
            EXPECT_TRUE(s.ok()) << c.url << ": " << s.error().display();
        } else {
            ASSERT_FALSE(s.ok()) << c.url;
            EXPECT_EQ(s.error().display(), c.error) << c.url;
        }
    }
}

TEST(UrlPolicyTest, SettingErrorNamesTheSettingAndNeverTheUrl) {
    EXPECT_TRUE(check_setting_url("--host", "https://cp.example.com", "the executor key").ok());
    Status s = check_setting_url("CLICKHOUSE_URL", "http://user:hunter2@10.1.2.3:8123", "the ClickHouse password");
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().display(),
              "CLICKHOUSE_URL cannot receive the ClickHouse password: plain http is only allowed to a loopback host");
}

// A setting written without its scheme is named with what it needs, through
// the same check every credential URL passes (CLICKHOUSE_URL, --host, ...).
TEST(UrlPolicyTest, ASettingWithoutASchemeIsNamedWithWhatItNeeds) {
    for (const char* text : {"127.0.0.1:8123", "localhost:8123", "user:hunter2@10.1.2.3:8123", "db.example.com", ""}) {
        Status s = check_setting_url("CLICKHOUSE_URL", text, "the ClickHouse password");
        ASSERT_FALSE(s.ok()) << text;
        EXPECT_EQ(s.error().display(),
                  "CLICKHOUSE_URL is not a URL: it needs http:// or https:// in front, as in http://127.0.0.1:8080")
            << text;
    }
}

}  // namespace
}  // namespace velmora
