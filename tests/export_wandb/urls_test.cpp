// URL classes, redaction, diagnostic fields and history segment keys, on
// hand-written URLs and on real presigned ones minted by botocore.

#include <cstdio>

#include <gtest/gtest.h>

#include "export_wandb/download.hpp"

namespace velmora {
namespace {

// Runs the Python script once per process and hands out copies of the parsed result, so the tests
// that use it see the same URLs.
Json minted_urls() {
    static Json urls = [] {
        std::string cmd = "/usr/bin/python3 " + std::string(VELMORA_SOURCE_DIR) +
                          "/tests/export_wandb/mint_presigned_urls.py";
        std::string out;
        // If the command cannot be run, the output stays empty and the parse throws, so the
        // calling test fails instead of passing with no URLs. Lines longer than the buffer arrive
        // in pieces and are joined.
        FILE* p = popen(cmd.c_str(), "r");
        char buf[4096];
        while (p != nullptr && std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
        if (p != nullptr) pclose(p);
        return Json::parse(out);
    }();
    return urls;
}

TEST(Redaction, Table) {
    // The query is cut from the first question mark up to the fragment, and a question mark inside
    // the fragment starts none. User info goes even if the password holds a slash, while an @ in
    // the path, as in h/p@x, is kept and one in the query does not count as the end of the user
    // info.
    const std::pair<const char*, const char*> cases[] = {
        {"https://h/p", "https://h/p"},
        {"https://h/p?a=1&b=2", "https://h/p?<redacted_query>"},
        {"https://h/p?a=1?b=2", "https://h/p?<redacted_query>"},
        {"https://h/p?a=1#frag", "https://h/p?<redacted_query>#frag"},
        {"https://h/p#frag?x=1", "https://h/p#frag?x=1"},
        {"", ""},
        // a user and password written into the URL go too
        {"https://usr:pw5ecret@h/p?a=1", "https://h/p?<redacted_query>"},
        {"https://tok3n@h/p@x", "https://h/p@x"},
        {"https://usr:pw/5ecret@h/p?a=b@c", "https://h/p?<redacted_query>"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(redact_url_query(in), out) << in;
}

TEST(UrlClass, Table) {
    struct Case {
        const char* url;
        bool presigned;
        const char* provider;
    };
    // A URL is presigned through its parameters or through its storage host. Parameter names are
    // percent-decoded but must match in case, whereas the host may be in any case. A signed URL on
    // an unlisted host is "unknown", an unsigned one "wandb_api". Text that does not parse as a
    // URL is still searched for a signing parameter.
    const Case cases[] = {
        {"https://api.wandb.example/files/a/b?x=1", false, "wandb_api"},
        {"https://files.example/a?X-Amz-Credential=c", true, "unknown"},
        {"https://files.example/a?x-amz-signature=c", false, "wandb_api"},
        {"https://files.example/a?X-Goog-Signature=c", true, "unknown"},
        {"https://files.example/a?Expires=1&Signature=s&GoogleAccessId=g", true, "unknown"},
        {"https://files.example/a?X%2DAmz%2DDate=1", true, "unknown"},
        {"https://storage.googleapis.com/b/o", true, "gcs"},
        {"https://bucket.storage.googleapis.com/o", true, "gcs"},
        {"https://storage.cloud.google.com/b/o", true, "gcs"},
        {"https://x.storage.cloud.google.com/o", false, "wandb_api"},
        {"https://x.storage.cloud.google.com/o?X-Goog-Date=1", true, "gcs"},
        {"https://my-bucket.s3.eu-west-1.amazonaws.com/o", true, "s3"},
        {"https://S3.AMAZONAWS.COM/b/o", true, "s3"},
        {"https://b.acct.r2.cloudflarestorage.com/o", true, "r2"},
        {"not a url Signature=abc", true, "unknown"},
        {"not a url at all", false, "wandb_api"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_presigned_url(c.url), c.presigned) << c.url;
        EXPECT_EQ(storage_provider_of_url(c.url), c.provider) << c.url;
    }
    // The copy needs a name because items() only refers to the object, and a temporary would be
    // gone during the loop.
    const Json minted = minted_urls();
    for (const auto& [name, url] : minted.items()) {
        EXPECT_TRUE(is_presigned_url(url.get<std::string>())) << name;
        // A regional path-style host ("s3.<region>.amazonaws.com") matches
        // none of the provider rules: signed, but of no known provider.
        std::string want = name == "r2" ? "r2" : name == "regional_path" ? "unknown" : "s3";
        EXPECT_EQ(storage_provider_of_url(url.get<std::string>()), want) << name;
    }
}

TEST(UrlClass, DiagnosticFields) {
    EXPECT_EQ(json_compact(download_url_diagnostic_fields("https://api.wandb.example/files/x?sig=1")),
              R"({"url":"https://api.wandb.example/files/x?<redacted_query>","urlKind":"wandb_authenticated",)"
              R"("storageProvider":"wandb_api","host":"api.wandb.example","path":"/files/x"})");
    // This text does not parse, so host and path are left out of the fields. It has no question
    // mark either, so the redaction finds nothing to cut.
    EXPECT_EQ(json_compact(download_url_diagnostic_fields("junk Signature=abc")),
              R"({"url":"junk Signature=abc","urlKind":"presigned","storageProvider":"unknown"})");
}

// Events go to the sink of the client passed in. Installing one gives back a client, which has to
// replace the old one for the second emit to arrive.
TEST(UrlClass, SinkGetsEventsOnlyWhenInstalled) {
    WandbClient c = new_wandb_client("http://127.0.0.1:1", "k");
    emit_download_diagnostic(c, "warn", "m", Json::object());  // nothing installed: no effect
    std::vector<DownloadDiagnostic> seen;
    c = with_download_diagnostics(
        c, std::make_shared<const std::function<void(const DownloadDiagnostic&)>>(
               [&](const DownloadDiagnostic& d) { seen.push_back(d); }));
    emit_download_diagnostic(c, "warn", "m", {{"a", 1}});
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].level, "warn");
    EXPECT_EQ(json_compact(seen[0].fields), R"({"a":1})");
}

TEST(SegmentKeys, Table) {
    struct Case {
        const char* url;
        const char* key_or_error;
        bool ok;
    };
    // The key is bucket and object without the query, so a new signature does not change it.
    // Path-style hosts have the bucket in the path, and the others have it taken from the host
    // name. An unlisted host becomes the first part of the key itself, which keeps equal paths on
    // two hosts apart.
    const Case cases[] = {
        {"https://storage.googleapis.com/bucket/dir/part.parquet?X-Goog-Signature=1", "bucket/dir/part.parquet", true},
        {"https://bucket.storage.googleapis.com/dir/part.parquet?sig=2", "bucket/dir/part.parquet", true},
        {"https://storage.cloud.google.com//bucket/o", "bucket/o", true},
        {"https://s3.amazonaws.com/bucket/o", "bucket/o", true},
        {"https://s3.us-west-2.amazonaws.com/bucket/o", "bucket/o", true},
        {"https://bucket.s3.amazonaws.com/o", "bucket/o", true},
        {"https://bucket.s3.us-west-2.amazonaws.com/o", "bucket/o", true},
        {"https://bucket.s3.us-west-2.amazonaws.com/", "bucket/", true},
        {"https://b.acct.r2.cloudflarestorage.com/o", "b.acct/o", true},
        {"https://files.example/a/b?x=1", "files.example/a/b", true},
        {"https://storage.googleapis.com/bucket?x=1",
         "Invalid W&B parquet URL without bucket/object path: https://storage.googleapis.com/bucket?<redacted_query>", false},
        {"https://storage.googleapis.com/bucket/", "Invalid W&B parquet URL without bucket/object path: https://storage.googleapis.com/bucket/", false},
        {"https://bucket.storage.googleapis.com/", "Invalid W&B parquet URL without object path: https://bucket.storage.googleapis.com/", false},
        {"https://files.example/?x=1", "Invalid W&B parquet URL without object path: https://files.example/?<redacted_query>", false},
        {"file:///tmp/x?y", "Invalid W&B parquet URL without host: file:///tmp/x?<redacted_query>", false},
    };
    for (const auto& c : cases) {
        auto k = parse_wandb_parquet_url(c.url);
        if (c.ok) {
            ASSERT_TRUE(k.ok()) << c.url << ": " << k.error().display();
            EXPECT_EQ(*k, c.key_or_error) << c.url;
        } else {
            ASSERT_FALSE(k.ok()) << c.url;
            EXPECT_EQ(k.error().display(), c.key_or_error);
        }
    }
    auto bad = parse_wandb_parquet_url("no scheme here?sig=1");
    ASSERT_FALSE(bad.ok());
    // The rest of the message is the parser's own reason, so only the start is compared.
    EXPECT_EQ(bad.error().display().rfind("Invalid W&B parquet URL no scheme here?<redacted_query>: ", 0), 0u)
        << bad.error().display();
    Json m = minted_urls();
    // Four ways of addressing one object must give one key. The space stays encoded as %20, so the
    // path is not decoded on the way.
    for (const char* name : {"global_path", "global_virtual", "regional_path", "regional_virtual"}) {
        auto k = parse_wandb_parquet_url(m[name].get<std::string>());
        ASSERT_TRUE(k.ok()) << name;
        EXPECT_EQ(*k, "my-bucket/dir/part%201.parquet") << name;
    }
}

TEST(SegmentKeys, ManifestCheck) {
    std::vector<std::string> first = {"https://storage.googleapis.com/b/1?X-Goog-Signature=a",
                                      "https://storage.googleapis.com/b/2?X-Goog-Signature=a",
                                      "https://storage.googleapis.com/b/3?X-Goog-Signature=a"};
    // The first segment changes from path style to a bucket host and the third loses its
    // signature, yet the keys stay b/1, b/2 and b/3. Comparing the raw URLs would report a change
    // here.
    std::vector<std::string> resigned = {"https://b.storage.googleapis.com/1?X-Goog-Signature=z",
                                         "https://storage.googleapis.com/b/2?X-Goog-Signature=z",
                                         "https://storage.googleapis.com/b/3"};
    EXPECT_TRUE(check_parquet_manifest_unchanged(first, resigned, "P", "run").ok());
    // A different number of segments has its own message with the two counts, which comes in place
    // of the list of paths.
    auto shorter = check_parquet_manifest_unchanged(first, {first[0], first[1]}, "P", "run");
    ASSERT_FALSE(shorter.ok());
    EXPECT_EQ(shorter.error().display(), "W&B parquet manifest changed while refreshing P/run: expected 3 segments, got 2");
    // The same two segments in another order count as a change, since the lists are compared place
    // by place.
    auto moved = check_parquet_manifest_unchanged({first[0], first[1]}, {first[1], first[0]}, "P", "run");
    ASSERT_FALSE(moved.ok());
    EXPECT_EQ(moved.error().display(),
              R"(W&B parquet manifest changed while refreshing P/run: expected segment paths ["b/1", "b/2"], got ["b/2", "b/1"])");
    // The lengths differ here as well, 1 against 0, but the error about the unusable URL is the
    // one returned: the keys of the first list are parsed before the counts are compared.
    auto invalid = check_parquet_manifest_unchanged({"https://storage.googleapis.com/b?s=1"}, {}, "P", "run");
    ASSERT_FALSE(invalid.ok());
    EXPECT_NE(invalid.error().display().find("without bucket/object path"), std::string::npos);
}

}  // namespace
}  // namespace velmora
