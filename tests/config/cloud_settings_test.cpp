#include "config/cloud_settings.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "config/config_discovery.hpp"
#include "config_env.hpp"

namespace velmora {
namespace {

TEST(HostRulesTest, DeriveServiceUrl) {
    const struct {
        const char* host;
        const char* service;
        const char* url;
    } cases[] = {
        {"app.example.test", "metrics", "https://metrics.example.test"},
        {"https://app.example.test/", "metrics", "https://metrics.example.test"},
        {"http://app.example.test", "metrics", "http://metrics.example.test"},
        {"app-staging.example.test", "assets", "https://assets-staging.example.test"},
        {"app-.example.test", "assets", "https://assets-.example.test"},
        {"info.example.test", "metadata", "https://metadata.example.test"},
        {"example.test", "metrics", "https://metrics.example.test"},
        {"api.example.test", "metrics", "https://metrics.api.example.test"},
        {"app.example.test:8443", "metrics", "https://metrics.example.test:8443"},
        {"intranet", "metrics", "https://metrics.intranet"},
        {"localhost:3000", "metrics", "http://localhost:3000"},
        {"https://127.0.0.1:8443", "metrics", "https://127.0.0.1:8443"},
        {"[::1]:8000", "assets", "http://[::1]:8000"},
        {"localhost.example.test", "metrics", "https://metrics.localhost.example.test"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(derive_service_url(c.host, c.service), c.url) << c.host << " " << c.service;
    }
}

TEST(HostRulesTest, BaseUrlAndHostKey) {
    const struct {
        const char* host;
        const char* key;
        const char* base_url;
    } cases[] = {
        {"app.example.test", "app.example.test", "https://app.example.test"},
        {"https://app.example.test/", "app.example.test", "https://app.example.test/"},
        {"http://example.test//", "example.test", "http://example.test//"},
        {"localhost", "localhost", "http://localhost"},
        {"localhost:3000/", "localhost:3000", "http://localhost:3000"},
        {"127.0.0.1:9", "127.0.0.1:9", "http://127.0.0.1:9"},
        {"[::1]:8000", "[::1]:8000", "http://[::1]:8000"},
        {"[::1]", "[::1]", "http://[::1]"},
        {"localhost.example.test", "localhost.example.test", "https://localhost.example.test"},
        {"LOCALHOST", "LOCALHOST", "https://LOCALHOST"},
        {"localhostx", "localhostx", "https://localhostx"},
        {"https://https://example.test", "https://example.test", "https://https://example.test"},
        {"HTTPS://example.test", "HTTPS://example.test", "https://HTTPS://example.test"},
        {"", "", "https://"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(host_config_key(c.host), c.key) << c.host;
        EXPECT_EQ(normalize_host_key(c.host), c.key) << c.host;
        EXPECT_EQ(base_url_for_host(c.host), c.base_url) << c.host;
    }
}

using CloudSettingsTest = testing::ConfigEnv;

TEST_F(CloudSettingsTest, DefaultHostAndServiceOverrides) {
    EXPECT_EQ(resolve_host(), "app.velmora.dev");
    set("VELMORA_API_KEY", "k");
    set("VELMORA_METRICS_URL", "");
    set("VELMORA_ASSETS_URL", "http://assets.local");
    auto s = resolve_cloud_settings();
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s->host, "app.velmora.dev");
    EXPECT_EQ(s->base_url, "https://app.velmora.dev");
    EXPECT_EQ(s->metrics_url, "");
    EXPECT_EQ(s->assets_url, "http://assets.local");
    EXPECT_EQ(s->metadata_url, "https://metadata.velmora.dev");
}

TEST_F(CloudSettingsTest, HostFromEnvironment) {
    set("VELMORA_HOST", "https://app.example.test/");
    EXPECT_EQ(resolve_host(), "https://app.example.test");
    set("VELMORA_API_KEY", "k");
    auto s = resolve_cloud_settings();
    EXPECT_EQ(s->base_url, "https://app.example.test");
    EXPECT_EQ(s->metrics_url, "https://metrics.example.test");

    set("VELMORA_HOST", "");
    EXPECT_EQ(resolve_host(), "");
    EXPECT_EQ(resolve_cloud_settings()->base_url, "https://");
}

TEST_F(CloudSettingsTest, ApiKeyLookup) {
    write(user_config(), "[hosts.\"example.test\"]\napi_key = \"kf\"\n[hosts.empty]\napi_key = \"\"\n");
    const FileConfig config = *load_file_config();
    for (const char* host : {"example.test", "https://example.test", "http://example.test/"}) {
        EXPECT_EQ(*api_key_for_host(host, config), "kf") << host;
    }
    EXPECT_EQ(*api_key_for_host("empty", config), "");
    for (const char* host : {"EXAMPLE.TEST", "example.test:443"}) {
        auto key = api_key_for_host(host, config);
        ASSERT_FALSE(key.ok()) << host;
        EXPECT_EQ(key.error().display(), fmt::format("No API key found for host '{}'. Set VELMORA_API_KEY or run "
                                                     "`velmora login`.", host));
    }
    EXPECT_EQ(api_key_for_host("https://nothing.test/", config).error().display(),
              "No API key found for host 'nothing.test'. Set VELMORA_API_KEY or run `velmora login`.");
    set("VELMORA_API_KEY", "");
    EXPECT_EQ(*api_key_for_host("example.test", config), "");

    // For-host keeps the host exactly as given.
    unset("VELMORA_API_KEY");
    auto s = resolve_cloud_settings_for_host("https://example.test/");
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s->host, "https://example.test/");
    EXPECT_EQ(s->base_url, "https://example.test/");
    EXPECT_EQ(s->api_key, "kf");
}

TEST_F(CloudSettingsTest, ModePrecedence) {
    const struct {
        const char* env;   // nullptr: unset
        const char* file;  // nullptr: no mode key
        const char* mode;
        const char* source;
    } cases[] = {
        {nullptr, nullptr, "online", "default"},
        {"OFFLINE", nullptr, "offline", "VELMORA_MODE env var"},
        {"off", "Offline", "offline", "config [reporter].mode"},
        {" offline", "online", "online", "config [reporter].mode"},
        {"", "bogus", "online", "default"},
        {"online", "offline", "online", "VELMORA_MODE env var"},
    };
    for (const auto& c : cases) {
        FileConfig config;
        if (c.file) config.reporter.emplace().mode = c.file;
        if (c.env) {
            set("VELMORA_MODE", c.env);
        } else {
            unset("VELMORA_MODE");
        }
        auto [mode, source] = resolve_mode(config);
        EXPECT_EQ(mode, c.mode) << (c.env ? c.env : "-") << "/" << (c.file ? c.file : "-");
        EXPECT_EQ(source, c.source);
    }
}

TEST_F(CloudSettingsTest, InvalidUtf8EnvironmentCountsAsUnset) {
    set("VELMORA_HOST", "bad\xff");
    EXPECT_EQ(resolve_host(), "app.velmora.dev");
}

TEST_F(CloudSettingsTest, DescribeResolvedConfig) {
    auto report = *describe_resolved_config();
    EXPECT_EQ(report.config_file, std::nullopt);
    EXPECT_EQ(report.host, "app.velmora.dev");
    EXPECT_EQ(report.host_source, "default");
    EXPECT_EQ(report.api_key, std::nullopt);
    EXPECT_EQ(report.api_key_source, std::nullopt);
    EXPECT_EQ(report.mode, "online");
    EXPECT_EQ(report.mode_source, "default");
    EXPECT_EQ(report.base_url, "https://app.velmora.dev");

    write(user_config(), "[hosts.\"localhost:3000\"]\napi_key = \"kf\"\n[reporter]\nmode = \"offline\"\n");
    set("VELMORA_HOST", "http://localhost:3000/");
    report = *describe_resolved_config();
    EXPECT_EQ(report.config_file, user_config());
    EXPECT_EQ(report.host, "http://localhost:3000");
    EXPECT_EQ(report.host_source, "VELMORA_HOST env var");
    EXPECT_EQ(report.api_key, "kf");
    EXPECT_EQ(report.api_key_source, "config [hosts.\"localhost:3000\"]");
    EXPECT_EQ(report.mode, "offline");
    EXPECT_EQ(report.mode_source, "config [reporter].mode");
    EXPECT_EQ(report.base_url, "http://localhost:3000");

    set("VELMORA_API_KEY", "ke");
    report = *describe_resolved_config();
    EXPECT_EQ(report.api_key, "ke");
    EXPECT_EQ(report.api_key_source, "VELMORA_API_KEY env var");
}

}  // namespace
}  // namespace velmora
