#pragma once
// The only road by which rows go straight into the platform's ClickHouse
// tables, bypassing the ingest service: the connection settings read from the
// environment, the client with its limit on statements in flight, the
// statement texts, the URL parameters, the request loop with its two retry
// policies, the batch ids, the RowBinary row encoders and the guard that
// keeps metric rows and run metadata in the same environment.
//
// Everything goes over ClickHouse's HTTP interface: the statement in the
// URL, the rows in the body.

#include <utility>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "async/clock.hpp"
#include "net/http_client.hpp"
#include "files/line_spool.hpp"
#include "basics/result.hpp"
#include "async/semaphore.hpp"
#include "basics/sha256.hpp"

namespace velmora {

// The ClickHouse connection, read from the environment. The password is a
// secret: it goes into a request header and nowhere else.
struct ClickHouseConfig {
    std::string url;  // used exactly as configured
    std::string user;
    std::string password;
    std::string database;
};

inline constexpr std::string_view kClickHouseCliHint =
    "Run with: bunx dotenvx run -f .env.convex_<staging|prod> -- velmora import wandb ...";
inline constexpr std::string_view kClickHouseJobHint =
    "Configure WANDB_IMPORT_CLICKHOUSE_* in the Modal runtime secret before deploying the cloud W&B importer.";

// Reads the four variables (URL, user, password, database, in that order).
// Unset or non-UTF-8 values are missing; an empty value is accepted. A
// database name that cannot sit between backticks is refused here, before
// any statement could carry it.
Result<ClickHouseConfig> read_clickhouse_config(const std::array<std::string, 4>& names, std::string_view hint);
// CLICKHOUSE_URL, _USER, _PASSWORD, _DATABASE.
Result<ClickHouseConfig> clickhouse_config_from_env();
// prefix + "_URL" ... with trailing underscores of the prefix removed.
Result<ClickHouseConfig> clickhouse_config_for_job(std::string_view prefix);

// The database name is pasted between backticks into every statement: a
// backtick, backslash or control character in it would change the
// statement. `variable` names the setting in the message.
Status check_clickhouse_database_name(std::string_view database,
                                      std::string_view variable = "CLICKHOUSE_DATABASE");
// The statement goes into the URL's query: a configured URL that already
// has a query or a fragment is refused before any request.
Status check_clickhouse_url(std::string_view url, std::string_view variable = "CLICKHOUSE_URL");

// T, the seconds one insert may run on the server: the time the client
// allows one attempt, so that the bound cuts no upload the client would go
// on with. Tests shorten it with VELMORA_CLICKHOUSE_INSERT_SECONDS.
inline constexpr std::uint32_t kClickHouseInsertSeconds = 300;
// What a rerun adds to T before it takes an earlier attempt's inserts for
// ended: the client's connect bound and the commit after the server's last
// check of the time.
inline constexpr std::uint32_t kClickHouseInsertMarginSeconds = 30;

// Writes one whole line to standard error (retry and final lines).
using ClickHouseNotice = std::function<void(std::string_view line)>;

struct ClickHouseClient {
    ClickHouseConfig config;
    // The platform organisation every inserted row belongs to.
    std::string org_id;
    HttpClient http{};
    // clamp(n, 1, 4) statements in flight, back-off waits included.
    std::shared_ptr<Semaphore> limiter;
    // Back-off waits; the real clock unless a test injects one.
    std::shared_ptr<Clock> clock;
    // Where the retry lines go; standard error unless replaced (the import
    // routes them past its progress bar).
    ClickHouseNotice notice;
    // T: the seconds the server lets one insert run (max_execution_time).
    std::uint32_t insert_seconds = kClickHouseInsertSeconds;
};

// Request time-out 300 s, connect time-out 10 s, max(n, 20) idle
// connections, clamp(n, 1, 4) permits.
ClickHouseClient new_clickhouse_client(ClickHouseConfig config, std::uint64_t concurrency, std::string org_id);

// GET url/?query=SELECT%201 with the credentials and the insert settings
// (a server that refuses one stops the import here, with its message); no
// permit, no retry.
boost::asio::awaitable<Status> check_clickhouse_connectivity(const ClickHouseClient& client);

// Refuses a production or development host paired with the other
// environment's database. `target` is a base URL or a bare host.
Status check_clickhouse_environment(std::string_view target, std::string_view database);

// The largest ClickHouse reply held in memory: its answers here are a few
// rows or an error text.
inline constexpr std::uint64_t kClickHouseReplyBytes = std::uint64_t(16) << 20;

inline constexpr std::string_view kDatapointsTable = "datapoints_raw";
inline constexpr std::string_view kHistogramsTable = "histograms_raw";

Result<std::string> clickhouse_tsv_insert_query(std::string_view database, std::string_view table);
Result<std::string> clickhouse_rowbinary_insert_query(std::string_view database, std::string_view table);
std::string clickhouse_delete_generation_query(std::string_view database, std::string_view table);
// Whether the table holds any row of a run's generation: "1" or "0". It
// stops at the first row found, so asking costs a read and not a mutation.
std::string clickhouse_generation_rows_query(std::string_view database, std::string_view table);
// The reply of that read: one count with an optional line feed, 0 or 1.
// Anything else is refused rather than taken for "no rows".
Result<bool> parse_clickhouse_presence_reply(std::string_view text);

inline constexpr std::string_view kDirectTsvTag = "direct-tsv";
inline constexpr std::string_view kDirectRowBinaryTag = "direct-rowbinary";

// tag + ":" + table + ":" + hex SHA-256(tag, NUL, table, NUL, body).
std::string clickhouse_batch_id(std::string_view tag, std::string_view table, std::string_view body);

// The same id over a body that arrives in pieces, so that it is hashed
// while the bytes are still in the cache.
class ClickHouseBatchId {
public:
    ClickHouseBatchId(std::string_view tag, std::string_view table);
    void update(std::string_view piece) { hash_.update(piece); }
    // The id; the object is spent afterwards.
    std::string finish();

private:
    Sha256 hash_;
    std::string prefix_;
};

// The insert_deduplication_token of an insert: the body's batch id and the
// attempt it belongs to. A retry of the same insert carries the same token,
// so the server keeps its rows once even when an earlier try was applied
// without an answer; an attempt that deleted the rows and inserts the same
// body again does so under another token, and is not taken for a duplicate.
std::string clickhouse_dedup_token(std::string_view batch_id, std::string_view attempt);

// A fresh id for one attempt at a run's rows: 32 lowercase hex digits. The
// server remembers tokens across a delete, and neither the generation nor
// the body tells a rerun's insert from the one it replaces.
std::string new_clickhouse_attempt_id();

// Letters, digits and "-._~" stay; every other byte is %XX in upper case.
std::string clickhouse_url_encode(std::string_view text);

// Every insert is named on the server: query_id {key}/{attempt}/{part}/{try},
// the key (a run's storage key, or an import job's run id) percent-encoded so
// that it holds no "/". A run's statements share the prefix "{key}/"; one
// attempt's share "{key}/{attempt}/".
std::string clickhouse_run_prefix(std::string_view key);
std::string clickhouse_attempt_prefix(std::string_view key, std::string_view attempt);

// The name of one insert, and what must hold before each of its tries is
// sent (a failure there sends nothing and ends the insert).
struct ClickHouseInsertName {
    std::string attempt_prefix;
    std::string part;
    std::function<Status()> before_send{};
};

// The URL parameters every insert carries: the server ends it T seconds
// after it started, whatever delays it (throw: a partial insert is an error,
// never a success), synchronously, its rows landed once it has ended.
std::string clickhouse_insert_settings(std::uint32_t seconds);

// The statements that end a run's earlier inserts and show whether a delete
// that follows is the last one needed.
std::string clickhouse_kill_earlier_query();
std::string clickhouse_running_earlier_query();
std::string clickhouse_remote_hosts_query();
std::string clickhouse_table_engines_query();
// Whether a table of this engine keeps its rows on this one server: a
// MergeTree that is neither replicated nor shared (nor a distributed table).
bool clickhouse_engine_is_local(std::string_view engine);
// The replies the shortcut reads: a count of none ("0", a line feed after
// it or not), and the system.tables lines `name\tengine` that name both
// target tables, each with a local engine, and nothing else.
bool clickhouse_count_is_zero(std::string_view reply);
bool clickhouse_tables_are_local(std::string_view reply);

// Ends the statements of earlier attempts under `run_prefix` (all but those
// of `attempt_prefix`), then asks whether any still runs, whether the server
// is the only one and whether both target tables live on it alone. True only
// when all of that holds: no insert of an earlier attempt can land after a
// delete that follows. Any failed statement gives false.
boost::asio::awaitable<bool> clickhouse_end_earlier_inserts(const ClickHouseClient& client,
                                                            std::string_view run_prefix,
                                                            std::string_view attempt_prefix);

// One row per point, concatenated: texts and lists length-prefixed in
// unsigned LEB128, numbers 8 bytes little-endian.
struct ClickHouseScalarRow {
    std::string_view run_id;
    std::string_view metric;
    std::uint64_t step = 0;
    double value = 0;
    std::int64_t wall_time_ms = 0;
};
struct ClickHouseHistogramRow {
    std::string_view run_id;
    std::string_view metric;
    std::uint64_t step = 0;
    const std::vector<double>* bin_edges = nullptr;
    const std::vector<std::uint64_t>* counts = nullptr;
    std::int64_t wall_time_ms = 0;
};
void append_scalar_rowbinary(std::string& out, const ClickHouseScalarRow& row);
void append_histogram_rowbinary(std::string& out, const ClickHouseHistogramRow& row);
void append_leb128(std::string& out, std::uint64_t value);

// The three writes. Each takes a limiter permit for its whole life, retries
// by the policies of send_clickhouse_statement, and fails with its last
// message. `attempt` (new_clickhouse_attempt_id, one per attempt at the run)
// goes into each insert's deduplication token; a TSV insert's token is
// batch id + ":" + generation + ":" + attempt.
boost::asio::awaitable<Status> insert_clickhouse_tsv(const ClickHouseClient& client, std::string_view table,
                                                     std::string body, std::uint32_t generation,
                                                     std::string_view attempt, ClickHouseInsertName name);
// The same insert of a body the caller keeps (to reuse its memory), with
// its batch id computed beforehand.
boost::asio::awaitable<Status> insert_clickhouse_tsv_body(const ClickHouseClient& client, std::string_view table,
                                                          const std::string& body, std::string batch_id,
                                                          std::uint32_t generation, std::string_view attempt,
                                                          ClickHouseInsertName name);
// The same insert of a body that waits in a temporary file, streamed from
// it on each attempt rather than held in memory.
boost::asio::awaitable<Status> insert_clickhouse_tsv_file(const ClickHouseClient& client, std::string_view table,
                                                          const LineSpool& body, std::string batch_id,
                                                          std::uint32_t generation, std::string_view attempt,
                                                          ClickHouseInsertName name);
// The rows carry no generation; the token is batch id + ":" + attempt.
boost::asio::awaitable<Status> insert_clickhouse_rowbinary(const ClickHouseClient& client, std::string_view table,
                                                           std::string body, std::string batch_id,
                                                           std::string_view attempt, ClickHouseInsertName name);
boost::asio::awaitable<Status> delete_clickhouse_generation(const ClickHouseClient& client, std::string_view table,
                                                            std::string_view run_id, std::uint32_t generation);
// The read of clickhouse_generation_rows_query, with the run id and the
// generation bound as parameters; retried as the writes are.
boost::asio::awaitable<Result<bool>> clickhouse_generation_has_rows(const ClickHouseClient& client,
                                                                    std::string_view table, std::string_view run_id,
                                                                    std::uint32_t generation);
// Deletes the run's rows of the generation only when the table holds some:
// a fresh run pays a read, not a synchronous mutation of a shared table.
boost::asio::awaitable<Status> delete_clickhouse_generation_if_present(const ClickHouseClient& client,
                                                                       std::string_view table,
                                                                       std::string_view run_id,
                                                                       std::uint32_t generation);

enum class ClickHouseRetryPolicy {
    Standard,  // 3 retries, 1 s doubling up to 16 s
    Overload,  // 8 retries, 2 s doubling up to 30 s
};

// What the request loop makes of one reply: success, or the message with
// the policy to retry under (none: final at once). `text` is the body; the
// message quotes at most its first 300 bytes, whole characters
// (quoted_body).
struct ClickHouseReply {
    bool success = false;
    std::optional<ClickHouseRetryPolicy> retry;
    std::string message;
};
ClickHouseReply classify_clickhouse_reply(std::string_view prefix, int status, std::string_view text);

// The delete for each distinct generation, in order; the first failure
// ends it. A resumed direct import deletes both the generation an earlier
// attempt inserted under (kept in the checkpoint) and the one just
// received, since a registration may or may not hand out a new generation.
boost::asio::awaitable<Status> delete_clickhouse_generations(const ClickHouseClient& client, std::string_view table,
                                                             std::string_view run_id,
                                                             std::vector<std::uint32_t> generations);

// The shared request loop: POST with the credentials plus `headers`.
boost::asio::awaitable<Status> send_clickhouse_statement(const ClickHouseClient& client, std::string label,
                                                         std::string table, std::string url, HttpHeaders headers,
                                                         std::string body);

}  // namespace velmora
