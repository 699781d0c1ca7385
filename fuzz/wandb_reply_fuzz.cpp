// Feeds arbitrary bytes to the readers of W&B's answers: as a whole GraphQL
// reply body, read as the client reads it (its `errors` fail, its `data`
// goes through every reply reader), and as a download URL through the URL
// classes, the redaction and the segment key, and as a Retry-After header.
// None may crash; a failure quotes a bounded part of the reply, without the
// key; no URL text may come back with its user part or its query. The
// reply, read in place, is taken or refused as the JSON library's parser
// takes or refuses it, and its `data` is the same value; so is a run's
// config, kept as the text W&B sent.

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/json_read.hpp"
#include "secrets/secret_redaction.hpp"
#include "net/url.hpp"
#include "export_wandb/client.hpp"
#include "export_wandb/download.hpp"
#include "export_wandb/replies.hpp"
#include "export_wandb/run_manifest.hpp"

using namespace velmora;

namespace {

// The key the client would hold: a seed's `errors` may quote it.
constexpr std::string_view kKey = "fuzz+wandb/key=K1";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool remembered = (remember_secret(kKey), true);
    (void)remembered;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    const bool has_nul = text.find('\0') != std::string_view::npos;
    auto library = parse_json(text);
    const bool library_ok = library.ok() && !(library->is_object() && library->contains("errors"));
    if (auto reply = graphql_reply(std::string(text)); reply.ok()) {
        if (!has_nul && !library_ok) std::abort();
        const JsonNode json = graphql_data(*reply);
        if (library.ok() && library->is_object() && library->contains("data")) {
            if (json.dump(0) != json_compact((*library)["data"])) std::abort();
        } else if (json) {
            std::abort();
        }
        (void)read_wandb_runs_page(json, std::nullopt);
        (void)read_wandb_runs_page(json, std::string("r0"));
        const WandbRun run = parse_wandb_run_node(json);
        if (const JsonNode config = json.find("config"); config.is_string() && run.config != "{}") {
            if (run.config != config.str() || !parse_json(run.config).ok()) std::abort();
            (void)flatten_wandb_config(run.config);
        }
        (void)read_wandb_files_page(json);
        (void)read_wandb_file_lookup(json, "wandb-metadata.json");
        (void)read_parquet_history_urls(json);
    } else {
        if (!has_nul && library_ok) std::abort();
        const std::string shown = reply.error().display();
        if (shown.find(kKey) != std::string::npos) std::abort();
        if (shown.size() > kQuotedReplyBytes + 1024) std::abort();
    }
    // The user part goes first (a "?" inside it starts no query); then
    // whatever followed the "?" before the fragment is gone, and a URL
    // without a query loses nothing else but the key. A URL is quoted as
    // any outside text is, within its bound: a "?" the quote's cut leaves
    // out takes its marker with it.
    const std::string shown = redact_url_query(text);
    const std::string without_user = redact_url_credentials(text);
    constexpr std::string_view kQueryMarker = "?<redacted_query>";
    auto q = without_user.find('?'), h = without_user.find('#');
    if (q != std::string::npos && (h == std::string::npos || q < h)) {
        // The cut falls at most three bytes before the bound, between two
        // characters of UTF-8.
        const bool cut_off = q + kQueryMarker.size() > kQuotedReplyBytes - 3;
        if (shown.find(kQueryMarker) == std::string::npos && !cut_off) std::abort();
    } else if (shown != quoted_outside_text(without_user)) {
        std::abort();
    }
    bool presigned = is_presigned_url(text);
    std::string provider = storage_provider_of_url(text);
    if (!presigned && provider != "wandb_api") std::abort();
    (void)download_url_diagnostic_fields(text);
    (void)parse_wandb_parquet_url(text);

    // The same bytes as a download reply's Retry-After: a count of seconds
    // read back is the digits it was written with.
    HttpResponse limited;
    limited.headers.push_back({"Retry-After", std::string(text)});
    if (auto seconds = parse_retry_after(limited)) {
        std::string_view digits = text.substr(!text.empty() && text[0] == '+' ? 1 : 0);
        digits.remove_prefix(std::min(digits.find_first_not_of('0'), digits.size() - 1));
        if (std::to_string(*seconds) != digits) std::abort();
    }
    return 0;
}
