#pragma once
// The one client of W&B's API: its GraphQL endpoint (with the retry rule
// every query shares) and the queries for runs, run files, history segments
// and the run's metadata file.
//
// A WandbClient is cheap to copy into tasks; copies share the connection
// pools, the clock and the diagnostics sink. The API key travels only to the
// base URL's own origin (scheme, host and port).

#include <utility>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "async/clock.hpp"
#include "net/http_client.hpp"
#include "json/json_view.hpp"
#include "json/json_write.hpp"
#include "basics/result.hpp"
#include "export_wandb/replies.hpp"
#include "export_wandb/wandb_records.hpp"

namespace velmora {

struct RetryPolicy;

// The largest GraphQL reply held in memory: a page of runs carries each
// run's config and summary, which W&B lets grow large.
inline constexpr std::uint64_t kWandbReplyBytes = std::uint64_t(64) << 20;

// A file body held in memory may not be larger than this.
inline constexpr std::uint64_t kMaxDownloadBytes = 64ull << 20;

struct WandbClient {
    // Without trailing slashes.
    std::string base_url;
    std::string api_key;
    // GraphQL: 60 s for a whole request.
    HttpClient http;
    // File bodies: bounded by connect and idle time-outs, not by a total,
    // so that a large file on a slow link still arrives.
    HttpClient transfer_http;
    std::shared_ptr<Clock> clock;
    DownloadDiagnosticsSink diagnostics;

    // "Basic " + base64("api:" + key).
    std::string basic_auth() const;
    // Whether a request to `url` may carry the key.
    bool same_origin_as_base(std::string_view url) const;
};

WandbClient new_wandb_client(std::string_view base_url, std::string api_key);

// The client with its diagnostics going to `sink` (replacing any earlier one).
WandbClient with_download_diagnostics(WandbClient client, DownloadDiagnosticsSink sink);

// How requests to W&B and its storage retry: waits of 1 s doubling up to
// 16 s, `attempts` at most; each caller logs its own warnings.
RetryPolicy wandb_retry_policy(int attempts = 4);

// The transport failures worth another attempt: time-outs, and a request
// that could not connect or be sent.
bool retried_wandb_transport_failure(const HttpError& e);

// The wait a Retry-After of `secs` asks for, capped at five minutes.
Clock::duration retry_after_wait(std::uint64_t secs);

// A whole number of seconds in the first Retry-After header, if any.
std::optional<std::uint64_t> parse_retry_after(const HttpResponse& response);

// The first `name` header of a reply, when it is visible ASCII (tabs
// allowed): only such a value is read or quoted.
std::optional<std::string> visible_header(const HttpResponse& response, std::string_view name);

// A 2xx GraphQL reply body read in place (never into the JSON library's
// tree: a reply of many small values would cost tens of times its size);
// its `errors` fail the operation, quoted as every reply text is.
Result<JsonView> graphql_reply(std::string body);

// The reply's `data`: none when it has none.
JsonNode graphql_data(const JsonView& reply);

// One GraphQL operation with up to four attempts; the reply, whose `data`
// graphql_data gives.
boost::asio::awaitable<Result<JsonView>> post_wandb_graphql(WandbClient client, std::string query, Json variables);

// ---- queries ---------------------------------------------------------------

extern const char* const kRunsQuery;
extern const char* const kRunFilesQuery;
extern const char* const kRunFileByNameQuery;
extern const char* const kParquetHistoryQuery;
extern const char* const kHistoryPageQuery;

boost::asio::awaitable<Result<WandbRunsPage>> fetch_wandb_runs_page(WandbClient client, std::string entity,
                                                                    std::string project,
                                                                    std::optional<std::string> cursor);

boost::asio::awaitable<Result<std::vector<WandbFile>>> list_wandb_run_files(WandbClient client, std::string entity,
                                                                            std::string project,
                                                                            std::string run_name,
                                                                            std::optional<std::string> prefix);

boost::asio::awaitable<Result<std::optional<WandbFile>>> find_wandb_run_file(WandbClient client, std::string entity,
                                                                             std::string project,
                                                                             std::string run_name,
                                                                             std::string file_name);

boost::asio::awaitable<Result<WandbFile>> refresh_wandb_file_url(WandbClient client, std::string entity,
                                                                 std::string project, std::string run_name,
                                                                 std::string file_name);

boost::asio::awaitable<Result<std::vector<std::string>>> fetch_parquet_history_urls(WandbClient client,
                                                                                    std::string entity,
                                                                                    std::string project,
                                                                                    std::string run_name);

// The run's "wandb-metadata.json" read in place, as a reply is; nothing
// when the run has none. `run_state` is the run's state in its listing.
boost::asio::awaitable<Result<std::optional<JsonView>>> fetch_wandb_metadata(WandbClient client, std::string entity,
                                                                             std::string project, std::string run_name,
                                                                             std::string run_state);

}  // namespace velmora
