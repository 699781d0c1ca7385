// What kind of URL a W&B download uses, how it is shown, and the reports of
// download trouble to an optional observer.

#include <fmt/format.h>

#include "secrets/secret_redaction.hpp"
#include "basics/text.hpp"
#include "net/url.hpp"
#include "export_wandb/download.hpp"
#include "export_wandb/url_parts.hpp"

namespace velmora {

namespace {

// Decodes form encoding in one pass: '+' becomes a space and "%XX" one byte. A '%' without two hex
// digits after it is copied as it stands, so malformed input never fails.
std::string form_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
            // For "%2D" this is 2 * 16 + 13 = 45, the '-' character. The loop's own step passes
            // the '%', so only the two digits are skipped here.
            out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Expects an already decoded key and compares case exactly: "X-Amz-Date" matches, "x-amz-date"
// does not.
bool is_signature_key(std::string_view key) {
    return key.starts_with("X-Goog-") || key.starts_with("X-Amz-") || key == "Expires" || key == "Signature" ||
           key == "GoogleAccessId";
}

// Splits on '&' and '=' before decoding, so an encoded separator inside a key cannot move a
// boundary.
bool has_signature_key(std::string_view query) {
    while (!query.empty()) {
        auto amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (pair.empty()) continue;
        // Without a '=' the find gives npos and the whole pair is taken as the key.
        if (is_signature_key(form_decode(pair.substr(0, pair.find('='))))) return true;
    }
    return false;
}

// True for strict subdomains only: "b.s3.amazonaws.com" is below "s3.amazonaws.com", while
// "mys3.amazonaws.com" and the domain itself are not. The size test must come first, as it keeps
// the index of the dot from wrapping below zero.
bool is_sub_of(std::string_view host, std::string_view domain) {
    return host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

bool storage_host(std::string_view h) {
    return h == GCS_DOWNLOAD_HOST || h == GCS_API_HOST || h == S3_GLOBAL_HOST || is_sub_of(h, GCS_API_HOST) ||
           is_sub_of(h, S3_GLOBAL_HOST) || contains(h, ".s3.") || is_sub_of(h, R2_STORAGE_DOMAIN);
}

}  // namespace

std::string redact_url_query(std::string_view given) {
    // A user and password go first; the query (where signatures live) next;
    // then, W&B having named the URL, any credential its path quotes.
    const std::string without_user = redact_url_credentials(given);
    const std::string_view url = without_user;
    auto hash = url.find('#');
    std::string_view before = url.substr(0, hash);
    std::string out;
    auto q = before.find('?');
    if (q != std::string_view::npos)
        out = fmt::format("{}?<redacted_query>", before.substr(0, q));
    else
        out = std::string(before);
    if (hash != std::string_view::npos) out = fmt::format("{}#{}", out, url.substr(hash + 1));
    // Runs on the rejoined text, so the kept fragment passes through it as well as the path.
    return quoted_outside_text(out);
}

// A true result makes transfer() withhold the API key and report a 401 or 403 as an expired URL.
// Text that does not parse is searched for the same marks anywhere in it.
bool is_presigned_url(std::string_view url) {
    auto parts = parse_url_parts(url);
    if (!parts) {
        for (std::string_view mark : {std::string_view("X-Goog-Algorithm="), std::string_view("X-Amz-Algorithm="),
                                      std::string_view("GoogleAccessId="), std::string_view("Signature="),
                                      std::string_view("Expires="), GCS_API_HOST, GCS_DOWNLOAD_HOST, S3_GLOBAL_HOST})
            if (contains(url, mark)) return true;
        return contains(url, fmt::format(".{}", R2_STORAGE_DOMAIN));
    }
    if (parts->query && has_signature_key(*parts->query)) return true;
    if (!parts->host) return false;
    return storage_host(*parts->host);
}

std::string storage_provider_of_url(std::string_view url) {
    // Every URL not classed as presigned gets this label, whatever its host.
    if (!is_presigned_url(url)) return "wandb_api";
    auto parts = parse_url_parts(url);
    if (!parts || !parts->host) return "unknown";
    const std::string& h = *parts->host;
    if (h == GCS_DOWNLOAD_HOST || h == GCS_API_HOST || is_sub_of(h, GCS_API_HOST) || is_sub_of(h, GCS_DOWNLOAD_HOST))
        return "gcs";
    if (h == S3_GLOBAL_HOST || is_sub_of(h, S3_GLOBAL_HOST) || contains(h, ".s3.")) return "s3";
    if (is_sub_of(h, R2_STORAGE_DOMAIN)) return "r2";
    // Reached when a signature key in the query, not the host, made the URL count as presigned.
    return "unknown";
}

Json download_url_diagnostic_fields(std::string_view url) {
    Json f = Json::object();
    f["url"] = redact_url_query(url);
    f["urlKind"] = is_presigned_url(url) ? "presigned" : "wandb_authenticated";
    f["storageProvider"] = storage_provider_of_url(url);
    // A URL that does not parse still yields the first three fields.
    if (auto parts = parse_url_parts(url)) {
        if (parts->host) f["host"] = quoted_outside_text(*parts->host);
        if (!parts->path.empty()) f["path"] = quoted_outside_text(parts->path);
    }
    return f;
}

void emit_download_diagnostic(const WandbClient& client, std::string_view level, std::string_view message,
                              Json fields) {
    // The sink is optional; without one the report is dropped.
    if (!client.diagnostics) return;
    DownloadDiagnostic d{std::string(level), std::string(message), std::move(fields)};
    (*client.diagnostics)(d);
}

}  // namespace velmora
