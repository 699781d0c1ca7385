// Keys that name a stored history segment whatever its signature, so that a
// re-signed list can be checked against the first one.

#include <fmt/format.h>

#include "export_wandb/download.hpp"
#include "export_wandb/url_parts.hpp"

namespace velmora {

namespace {

std::string quoted_list(const std::vector<std::string>& keys) {
    std::string out = "[";
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (i > 0) out += ", ";
        out += "\"" + keys[i] + "\"";
    }
    return out + "]";
}

// Keeps the order of the URLs, which the comparison relies on. The first URL that gives no key
// fails the whole list.
Result<std::vector<std::string>> keys_of(const std::vector<std::string>& urls) {
    std::vector<std::string> keys;
    for (const auto& u : urls) {
        auto k = parse_wandb_parquet_url(u);
        if (!k.ok()) return std::move(k).take_error();
        keys.push_back(std::move(*k));
    }
    return keys;
}

}  // namespace

// The key is `bucket/object path`. Scheme and query are dropped, so two signatures of one object
// give equal keys, and so do the path-style and virtual-hosted forms of its URL.
Result<std::string> parse_wandb_parquet_url(std::string_view url) {
    // Error texts use this form, which keeps the signature in the query out of them.
    const std::string shown = redact_url_query(url);
    auto parts = parse_url_parts(url);
    if (!parts) return Error::msg(fmt::format("Invalid W&B parquet URL {}: {}", shown, url_parse_error(url)));
    if (!parts->host) return Error::msg("Invalid W&B parquet URL without host: " + shown);
    const std::string& host = *parts->host;
    std::string_view path = parts->path;
    while (path.starts_with('/')) path.remove_prefix(1);
    auto no_object = [&] { return Error::msg("Invalid W&B parquet URL without object path: " + shown); };

    // Path-style hosts carry the bucket as the first path segment, so the path without its leading
    // slashes already is the key. It needs text on both sides of a slash: `b/x` passes, while `b`
    // and `b/` fail.
    if (host == GCS_DOWNLOAD_HOST || host == GCS_API_HOST || host == S3_GLOBAL_HOST ||
        (host.starts_with("s3.") && host.ends_with(AWS_DOMAIN_SUFFIX))) {
        auto slash = path.find('/');
        if (slash == std::string_view::npos || slash == 0 || slash + 1 >= path.size())
            return Error::msg("Invalid W&B parquet URL without bucket/object path: " + shown);
        return std::string(path);
    }
    auto virtual_hosted = [&](std::string_view suffix) -> Result<std::string> {
        std::string_view bucket = std::string_view(host).substr(0, host.size() - suffix.size());
        if (bucket.empty()) return Error::msg("Invalid W&B parquet URL without virtual-hosted bucket: " + shown);
        if (path.empty()) return no_object();
        return fmt::format("{}/{}", bucket, path);
    };
    // The dot in front makes the suffix match subdomains only: host `b.` plus the domain with path
    // `/x/y` gives `b/x/y`.
    for (std::string_view domain : {GCS_API_HOST, GCS_DOWNLOAD_HOST, S3_GLOBAL_HOST}) {
        std::string suffix = fmt::format(".{}", domain);
        if (host.ends_with(suffix)) return virtual_hosted(suffix);
    }
    // Regional S3 hosts have the region between `.s3.` and the domain, so no fixed suffix fits.
    // The bucket is all that precedes the first `.s3.`, dots included: `a.b.s3.` and so on gives
    // `a.b`.
    auto s3 = host.find(".s3.");
    if (s3 != std::string::npos && s3 > 0 && host.ends_with(AWS_DOMAIN_SUFFIX))
        return fmt::format("{}/{}", host.substr(0, s3), path);
    if (std::string suffix = fmt::format(".{}", R2_STORAGE_DOMAIN); host.ends_with(suffix))
        return virtual_hosted(suffix);
    // For other hosts the full host name stands in for the bucket, so equal paths on different
    // hosts keep different keys.
    if (path.empty()) return no_object();
    return fmt::format("{}/{}", host, path);
}

Status check_parquet_manifest_unchanged(const std::vector<std::string>& first,
                                        const std::vector<std::string>& refreshed, std::string_view project,
                                        std::string_view run_name) {
    auto a = keys_of(first);
    if (!a.ok()) return std::move(a).take_error();
    auto b = keys_of(refreshed);
    if (!b.ok()) return std::move(b).take_error();
    if (a->size() != b->size())
        return Error::msg(fmt::format("W&B parquet manifest changed while refreshing {}/{}: expected {} segments, got {}",
                                      project, run_name, a->size(), b->size()));
    // Compared position by position: the same segments in another order count as a change too.
    if (*a != *b)
        return Error::msg(fmt::format(
            "W&B parquet manifest changed while refreshing {}/{}: expected segment paths {}, got {}", project,
            run_name, quoted_list(*a), quoted_list(*b)));
    return ok_status();
}

}  // namespace velmora
