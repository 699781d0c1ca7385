// The one URL parser and the removal of a user and password from a URL
// before anything shows it.
#include <gtest/gtest.h>

#include "net/url.hpp"

namespace velmora {
namespace {

TEST(RedactUrlCredentials, RemovesTheUserPartAndKeepsTheRest) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        // user only, user and password, both percent-encoded
        {"https://tok3n@h/p", "https://h/p"},
        {"http://usr:pw5ecret@h:8123/p?q=1#f", "http://h:8123/p?q=1#f"},
        {"http://us%40r:pw%3A5ecret%2F@h/", "http://h/"},
        {"http://:pw5ecret@h", "http://h"},
        {"http://@h/x", "http://h/x"},
        // an "@" inside the user part: everything up to the last one goes
        {"https://a@b:pw5ecret@h/p", "https://h/p"},
        // an "@" in the path, query or fragment is no user part
        {"http://h/p@x", "http://h/p@x"},
        {"http://h:8123/x?a=b@c", "http://h:8123/x?a=b@c"},
        {"http://h#u:p@x", "http://h#u:p@x"},
        {"http://usr:pw5ecret@h/p@x?a=b@c", "http://h/p@x?a=b@c"},
        // IPv6 hosts
        {"http://usr:pw5ecret@[::1]:8080/x", "http://[::1]:8080/x"},
        {"http://[::1]:8080/x@y", "http://[::1]:8080/x@y"},
        {"http://usr:pw5ecret@[fe80::1%25eth0]/", "http://[fe80::1%25eth0]/"},
        // no scheme (a host setting written as "host:port")
        {"usr:pw5ecret@localhost:3000", "localhost:3000"},
        {"usr:pw5ecret@app.example.dev/base", "app.example.dev/base"},
        {"localhost:3000", "localhost:3000"},
        {"h:1/x", "h:1/x"},
        // a password with a raw "/", "?" or "#" (curl cannot read such a URL,
        // but a message may still show it)
        {"http://usr:pw/5ecret@h/x", "http://h/x"},
        {"http://usr:pw?5ecret@h/x", "http://h/x"},
        {"http://usr:pw#5ecret@h/x", "http://h/x"},
        {"usr:pw/5ecret@h", "h"},
        {"http://usr:p/w@5ecret@h/x?a=b@c", "http://h/x?a=b@c"},
        {"http://usr:pw?5ecret@h/x?a=b@c", "http://h/x?a=b@c"},
        // what is left after the user part still cannot be a host and port,
        // so it is cut as a second showing would cut it
        {"http://usr:pw@127.0.0.1:x123/p?q@a@b#f", "http://b#f"},
        {"http://usr:pw/5ecret@h:x/p?q@a#f", "http://a#f"},
        {"http://u@/usr:pw/5ecret@h", "http:///h"},
        // scheme spelled oddly, or text in front of the URL
        {"HTTP://USR:PW5ECRET@H/", "HTTP://H/"},
        {"http:/usr:pw5ecret@h/x", "http:/h/x"},
        {"http:///usr:pw5ecret@h/x", "http:///h/x"},
        {"  http://usr:pw5ecret@h", "  http://h"},
        {"file:///tmp/a@b", "file:///tmp/a@b"},
        // garbage
        {"", ""},
        {"not a url", "not a url"},
        {"@", ""},
        {"://", "://"},
        {"http://", "http://"},
        {"http://[::1", "http://[::1"},
        {"http://usr:pw5ecret@[::1", "http://[::1"},
        {"a:b:c", "a:b:c"},
    };
    for (const auto& c : cases) {
        const std::string shown = redact_url_credentials(c.in);
        EXPECT_EQ(shown, c.out) << c.in;
        EXPECT_EQ(shown.find("5ecret"), std::string::npos) << c.in;
        EXPECT_EQ(shown.find("5ECRET"), std::string::npos) << c.in;
        // Showing a shown URL again changes nothing.
        EXPECT_EQ(redact_url_credentials(shown), shown) << c.in;
    }
}

// A library's message quoting URLs, as curl's do a proxy's: each loses its
// user part, the words around it stay.
TEST(RedactUrlCredentials, InsideAText) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"Unsupported proxy scheme for 'socks9://usr:5ecret@10.0.0.9:1'",
         "Unsupported proxy scheme for 'socks9://10.0.0.9:1'"},
        {"Unsupported proxy syntax in 'http://usr:5ecret@[bad:1': Bad IPv6 address",
         "Unsupported proxy syntax in 'http://[bad:1': Bad IPv6 address"},
        {"via usr:5ecret@proxy:3128 and \"http://a:5ecret@[::1]:8/x\" (twice)",
         "via proxy:3128 and \"http://[::1]:8/x\" (twice)"},
        {"Could not resolve host: example.com", "Could not resolve host: example.com"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(redact_credentials_in_text(c.in), c.out) << c.in;
}

TEST(ParseUrl, Parts) {
    auto u = parse_url("HTTPS://usr:pw@[::1]:8443/a/b?x=1&y=2#f");
    ASSERT_TRUE(u) << u.error().display();
    EXPECT_EQ(u->scheme, "https");
    EXPECT_EQ(u->user, "usr");
    EXPECT_EQ(u->password, "pw");
    EXPECT_EQ(u->host, "[::1]");
    EXPECT_EQ(u->port, "8443");
    EXPECT_EQ(u->port_or_default, "8443");
    EXPECT_EQ(u->path, "/a/b");
    EXPECT_EQ(u->query, "x=1&y=2");

    auto plain = parse_url("http://Example.COM");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->user, "");
    EXPECT_EQ(plain->password, "");
    EXPECT_EQ(plain->port, "");
    EXPECT_EQ(plain->port_or_default, "80");
    EXPECT_EQ(plain->path, "/");
    EXPECT_FALSE(plain->query.has_value());
    EXPECT_EQ(parse_url("https://h")->port_or_default, "443");
}

TEST(ParseUrl, SchemesAndRefusals) {
    // A scheme curl cannot fetch is read only when asked for.
    EXPECT_FALSE(parse_url("s3://bucket/key"));
    auto any = parse_url("s3://bucket/key", UrlSchemes::Any);
    ASSERT_TRUE(any);
    EXPECT_EQ(any->host, "bucket");
    EXPECT_EQ(any->port_or_default, "");
    // No guessing of a scheme, no blanks, nothing after a NUL.
    EXPECT_FALSE(parse_url("localhost:3000/x"));
    EXPECT_FALSE(parse_url("example.com"));
    EXPECT_FALSE(parse_url("http://a b/"));
    EXPECT_FALSE(parse_url(""));
    auto nul = parse_url(std::string_view("http://127.0.0.1\0.evil.example/", 31));
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error().display(), "URL contains a NUL byte");
    auto bad_port = parse_url("http://h:99999/");
    ASSERT_FALSE(bad_port);
    EXPECT_FALSE(bad_port.error().display().empty());
}

TEST(PercentEncode, KeepsOnlyTheUnreservedBytes) {
    EXPECT_EQ(percent_encode("my proj/x"), "my%20proj%2Fx");
    EXPECT_EQ(percent_encode("a+b"), "a%2Bb");
    EXPECT_EQ(percent_encode("AZaz09-._~"), "AZaz09-._~");
    EXPECT_EQ(percent_encode("\xc3\xa9"), "%C3%A9");
}

}  // namespace
}  // namespace velmora
