/*
 * Builds ClickHouse statements for metric rows and sends them over HTTP, with the SQL and its
 * typed parameters in the URL and the rows in the request body. Inserts, deletes and row checks
 * meet in send_kept_statement, which takes a limiter slot, sends, sorts the reply by kind of
 * failure and retries under the matching policy. An insert carries a batch id, a deduplication
 * token and a query_id with a run and attempt prefix; a later attempt uses that prefix to end what
 * an earlier one left running. Database names are checked before they are put between backticks.
 */
#include "import_wandb/clickhouse_client.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdio>
#include <cstring>

#include <unistd.h>

#include <fmt/format.h>

#include "console/output.hpp"
#include "net/retry.hpp"
#include "secrets/secret_redaction.hpp"
#include "sentry/sentry.hpp"
#include "basics/sha256.hpp"
#include "net/url.hpp"
#include "net/url_policy.hpp"
#include "basics/visible_text.hpp"
#include "config/environment.hpp"

namespace velmora {

namespace {

// A body that stays with the caller: a text, or the lines of a temporary
// file, streamed from a reader of its own on each attempt.
struct KeptBody {
    // `file` wins when it is set, and `text` is then ignored. Neither is owned, so the text or the
    // spool has to outlive the awaited statement, its retries and the waits between them.
    std::string_view text;
    const LineSpool* file = nullptr;
};

// The request loop over a body that stays with the caller; `answer`, when
// given, receives the body of the successful reply.
// `name`, for an insert: each try goes out under its own query_id, after
// the name's check.
boost::asio::awaitable<Status> send_kept_statement(const ClickHouseClient& client, std::string label,
                                                   std::string table, std::string url, HttpHeaders headers,
                                                   KeptBody body, std::string* answer = nullptr,
                                                   const ClickHouseInsertName* name = nullptr);

boost::asio::awaitable<Status> insert_tsv_kept(const ClickHouseClient& client, std::string_view table,
                                               KeptBody body, std::string batch_id, std::uint32_t generation,
                                               std::string_view attempt, ClickHouseInsertName name);

// Called once per try, because sending uses the request up: a text is lent again, while a spool
// gets a fresh reader so that one try's reading does not shorten the next. A negative descriptor
// without an error leaves the request with no body.
Status attach_kept_body(HttpRequest& req, const KeptBody& body) {
    if (body.file == nullptr) {
        req.borrowed_body = body.text;
        return ok_status();
    }
    auto fd = body.file->open_reader();
    if (!fd.ok()) return std::move(fd).take_error();
    if (*fd < 0) return ok_status();
    FilePtr file(::fdopen(*fd, "rb"));
    if (!file) {
        // The error is taken before the close, which may overwrite errno. A failed fdopen does not
        // take the descriptor over, so it is closed here; after a success the FILE owns it.
        Error e = Error::msg(fmt::format("Failed to reopen a temporary file: {}", Error::last_os().display()));
        ::close(*fd);
        return e;
    }
    req.body_file = std::move(file);
    req.body_file_size = body.file->bytes();
    return ok_status();
}

// The platform's two hosted environments, by the domain their hosts carry.
constexpr std::string_view kProductionDomain = "velmora.dev";
// Neither domain is contained in the other, so a host on the staging domain does not match the
// production test, although that one comes first.
constexpr std::string_view kDevelopmentDomain = "velmora-staging.dev";
constexpr std::string_view kProductionDatabase = "velmora-prod";
constexpr std::string_view kDevelopmentDatabase = "velmora-staging";

// The body's time is a decimal number of seconds with three digits (a
// negative one before 1970, "0.000" for a row without a usable time), which
// the server's DateTime64 text parser refuses below 1e8 and for negatives.
// Read as a decimal it lands whatever its sign; magnitudes past 1e15 s, which
// would overflow the millisecond count, are held at +-1e15 s.
constexpr std::string_view kTsvWallTime =
    "    toDateTime64(if(abs(toFloat64(wall_time)) < 1e15, toDecimal128OrZero(wall_time, 3), "
    "toDecimal128(sign(toFloat64(wall_time)) * 1e15, 3)), 3),";

// Limits for the server text quoted in an error: a failed statement may show more of it than the
// connectivity probe and the row check do.
constexpr std::size_t kReplyCutBytes = 300;
constexpr std::size_t kProbeCutBytes = 200;

void write_stderr_line(std::string_view line) { write_line(stderr, line); }

// Nothing is escaped here. The database name has to pass check_clickhouse_database_name before the
// statement is sent, and the table name has to be one of the program's own.
std::string target_of(std::string_view database, std::string_view table) {
    std::string t;
    t += '`';
    t += database;
    t += "`.`";
    t += table;
    t += '`';
    return t;
}

std::string join_lines(std::initializer_list<std::string_view> lines) {
    std::string out;
    for (auto line : lines) {
        if (!out.empty()) out += '\n';
        out += line;
    }
    return out;
}

// User and password travel as headers, so building a statement's URL does not add them to it.
HttpHeaders credential_headers(const ClickHouseClient& client) {
    return {{"X-ClickHouse-User", client.config.user}, {"X-ClickHouse-Key", client.config.password}};
}

// The two ways a statement is retried, each line a notice of its own.
constexpr RetryPolicy clickhouse_policy(int retries, Clock::duration first_wait, Clock::duration max_wait) {
    // The policy counts tries with the first one included, while the notices count retries: 3
    // retries are stored as 4 tries and shown as "1/3", "2/3" and so on.
    return RetryPolicy{retries + 1, first_wait, max_wait, "", "  {error}, retrying ({retry}/{retries})...",
                       "  {error} (final retry)", ""};
}
// Ordinary server errors get 3 retries with waits from 1 s up to 16 s. An overloaded server gets
// 8, from 2 s up to 30 s, since memory or query slots take longer to come free.
constexpr RetryPolicy kStandardPolicy = clickhouse_policy(3, std::chrono::seconds(1), std::chrono::seconds(16));
constexpr RetryPolicy kOverloadPolicy = clickhouse_policy(8, std::chrono::seconds(2), std::chrono::seconds(30));

// The reference is to a constant of static lifetime, so a retry step may hold on to it.
const RetryPolicy& policy_of(ClickHouseRetryPolicy p) {
    return p == ClickHouseRetryPolicy::Overload ? kOverloadPolicy : kStandardPolicy;
}

// RowBinary numbers are little-endian. Shifting gives that order whatever the host's own is: 258
// becomes the bytes 02 01 followed by six zeros.
void append_u64_le(std::string& out, std::uint64_t v) {
    char bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((v >> (8 * i)) & 0xff);
    out.append(bytes, 8);
}

// A RowBinary string is its byte length in LEB128, then the bytes with no terminator: "loss" is 04
// and four letters. The length counts bytes, not characters, so text beyond ASCII needs no special
// care.
void append_text(std::string& out, std::string_view text) {
    append_leb128(out, text.size());
    out.append(text);
}

}  // namespace

Status check_clickhouse_database_name(std::string_view database, std::string_view variable) {
    // Between backticks the server reads a backslash as an escape (a final
    // one swallows the closing backtick) and ends the name at a backtick;
    // control characters never belong in a name.
    for (unsigned char c : database) {
        // Read as unsigned, the bytes of a UTF-8 name are 0x80 or more and pass; as signed
        // characters they would be negative and be refused as control characters.
        if (c == '`' || c == '\\' || c < 0x20 || c == 0x7f)
            return Error::msg("Invalid " + std::string(variable) +
                              ": a database name cannot hold a backtick, a backslash or a control character");
    }
    return ok_status();
}

Status check_clickhouse_url(std::string_view url, std::string_view variable) {
    // The statement travels in the URL's query: a query or fragment of the
    // configured URL would take its place on the server.
    if (url.find_first_of("?#") != std::string_view::npos)
        return Error::msg("Invalid " + std::string(variable) +
                          ": a ClickHouse URL cannot carry a query or a fragment (\"?\" or \"#\")");
    return ok_status();
}

// The four names stand for URL, user, password and database, in that order, and the positions
// below rely on it. Unset variables are gathered first, so one error names them together instead
// of one per start.
Result<ClickHouseConfig> read_clickhouse_config(const std::array<std::string, 4>& names, std::string_view hint) {
    std::array<std::optional<std::string>, 4> values;
    std::string missing;
    for (std::size_t i = 0; i < names.size(); ++i) {
        values[i] = env_var(names[i].c_str());
        if (!values[i]) {
            if (!missing.empty()) missing += ", ";
            missing += names[i];
        }
    }
    // The server may quote the password back in an error.
    if (values[2]) remember_secret(*values[2]);
    // The values are dereferenced below, so this return has to stay ahead of the checks. The
    // password has been registered for redaction by then, which covers the error paths too.
    if (!missing.empty()) return Error::msg("Missing ClickHouse env vars: " + missing + ". " + std::string(hint));
    if (auto st = check_clickhouse_url(*values[0], names[0]); !st.ok()) return std::move(st).take_error();
    if (auto st = check_clickhouse_database_name(*values[3], names[3]); !st.ok()) return std::move(st).take_error();
    if (auto st = check_setting_url(names[0], *values[0], "the ClickHouse password"); !st.ok())
        return std::move(st).take_error();
    return ClickHouseConfig{std::move(*values[0]), std::move(*values[1]), std::move(*values[2]), std::move(*values[3])};
}

Result<ClickHouseConfig> clickhouse_config_from_env() {
    return read_clickhouse_config({"CLICKHOUSE_URL", "CLICKHOUSE_USER", "CLICKHOUSE_PASSWORD", "CLICKHOUSE_DATABASE"},
                                  kClickHouseCliHint);
}

// Trailing underscores are dropped before the suffixes are added, so the prefixes "JOB" and "JOB_"
// both read JOB_URL, JOB_USER, JOB_PASSWORD and JOB_DATABASE.
Result<ClickHouseConfig> clickhouse_config_for_job(std::string_view prefix) {
    while (!prefix.empty() && prefix.back() == '_') prefix.remove_suffix(1);
    const std::string p(prefix);
    return read_clickhouse_config({p + "_URL", p + "_USER", p + "_PASSWORD", p + "_DATABASE"}, kClickHouseJobHint);
}

// The password is registered here as well, because a config may be put together without
// read_clickhouse_config.
ClickHouseClient new_clickhouse_client(ClickHouseConfig config, std::uint64_t concurrency, std::string org_id) {
    remember_secret(config.password);
    HttpClientOptions options = HttpClientOptions::with(std::chrono::seconds(300), std::chrono::seconds(10));
    // Idle connections and running statements have separate bounds. A concurrency of 64 keeps up
    // to 64 idle connections but lets 4 statements run at once; a concurrency of 0 gives 20
    // connections and 1 permit, so the limiter is not created without a slot.
    options.max_idle_connections = static_cast<unsigned>(std::clamp<std::uint64_t>(concurrency, 20, 1u << 20));
    options.max_body_bytes = kClickHouseReplyBytes;
    const auto permits = static_cast<std::size_t>(std::clamp<std::uint64_t>(concurrency, 1, 4));
    ClickHouseClient client{std::move(config), std::move(org_id), HttpClient(options),
                            std::make_shared<Semaphore>(permits), shared_real_clock(), write_stderr_line};
    // The variable can only lower the insert time limit to a whole number of seconds from 1 up to
    // the built-in maximum. Text such as "30s", "0", a sign or a number past 32 bits leaves the
    // client's default, and a larger number is held at the maximum.
    if (auto seconds = env_var("VELMORA_CLICKHOUSE_INSERT_SECONDS")) {
        std::uint32_t n = 0;
        const char* end = seconds->data() + seconds->size();
        if (auto [at, ec] = std::from_chars(seconds->data(), end, n); ec == std::errc() && at == end && n > 0)
            client.insert_seconds = std::min(n, kClickHouseInsertSeconds);
    }
    return client;
}

namespace {

// ClickHouse ends an error's text with a line break, which a quote would
// show as a literal "\n" at the end of the message.
std::string_view without_final_line_ends(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

}  // namespace

// One request without the limiter and without retries, so a wrong address or password shows at
// once. The insert settings go along although nothing is inserted: a server that refuses one of
// them then fails here, before rows are sent.
boost::asio::awaitable<Status> check_clickhouse_connectivity(const ClickHouseClient& client) {
    HttpRequest req;
    req.method = "GET";
    req.url = client.config.url + "/?query=" + clickhouse_url_encode("SELECT 1") +
              clickhouse_insert_settings(client.insert_seconds);
    req.headers = credential_headers(client);
    HttpResult r = co_await client.http.send(std::move(req));
    if (!r.ok()) co_return Error::msg("ClickHouse connectivity check failed: " + r.error().display());
    const HttpResponse& resp = r.value();
    if (resp.status >= 200 && resp.status < 300) co_return ok_status();
    // Redacted before the cut: a cut through an echoed password would leave
    // its first part to every later redaction.
    const std::string_view said = without_final_line_ends(resp.body);
    co_return Error::msg("ClickHouse connectivity check failed: " + status_text(resp.status) + " " +
                         quoted_body(said, kProbeCutBytes, latin1_charset(resp.headers)));
}

Status check_clickhouse_environment(std::string_view target, std::string_view database) {
    std::string_view host = target;
    while (host.starts_with("https://")) host.remove_prefix(8);
    while (host.starts_with("http://")) host.remove_prefix(7);
    host = host.substr(0, host.find('/'));
    if (host.starts_with("localhost") || host.starts_with("127.0.0.1") || host.starts_with("[::1]"))
        return ok_status();
    std::string_view expected;
    if (host.find(kProductionDomain) != std::string_view::npos)
        expected = kProductionDatabase;
    else if (host.find(kDevelopmentDomain) != std::string_view::npos)
        expected = kDevelopmentDatabase;
    else
        return ok_status();
    if (database == expected) return ok_status();
    // The cut-out host still includes a user and password if the URL had them, hence the redaction
    // before it is quoted.
    return Error::msg("Environment mismatch: CF Worker host `" + redact_url_credentials(host) +
                      "` expects ClickHouse database `" +
                      std::string(expected) + "`, but CLICKHOUSE_DATABASE is `" + std::string(database) +
                      "`.\nThis would send run metadata to one environment and metric data to another.\n"
                      "Fix: ensure ClickHouse env vars match the target host, or set VELMORA_HOST to override.");
}

// The column list given to input() has to match the order and types of the fields in each TSV
// line. Organisation, batch id and generation are not in the body but come from URL parameters,
// the same for the whole batch. An unknown table is refused, since its columns would be unknown
// too.
Result<std::string> clickhouse_tsv_insert_query(std::string_view database, std::string_view table) {
    if (auto st = check_clickhouse_database_name(database); !st.ok()) return std::move(st).take_error();
    const std::string target = target_of(database, table);
    if (table == kDatapointsTable) {
        return join_lines({"INSERT INTO " + target + " (org_id, run_id, metric, step, value, wall_time, batch_id, generation)",
                           "SELECT", "    {org_id:String},", "    run_id,", "    metric,", "    step,", "    value,",
                           kTsvWallTime, "    {batch_id:String},", "    {generation:UInt32}",
                           "FROM input('run_id String, metric String, step UInt64, value Float64, wall_time String')",
                           "FORMAT TSV"});
    }
    if (table == kHistogramsTable) {
        return join_lines(
            {"INSERT INTO " + target + " (org_id, run_id, metric, step, bin_edges, counts, wall_time, batch_id, generation)",
             "SELECT", "    {org_id:String},", "    run_id,", "    metric,", "    step,", "    bin_edges,", "    counts,",
             kTsvWallTime, "    {batch_id:String},", "    {generation:UInt32}",
             "FROM input('run_id String, metric String, step UInt64, bin_edges Array(Float64), counts Array(UInt64), "
             "wall_time String')",
             "FORMAT TSV"});
    }
    return Error::msg("Unsupported ClickHouse TSV insert table: " + std::string(table));
}

// The input() columns have to follow the order in which append_scalar_rowbinary and
// append_histogram_rowbinary write the fields. Time arrives here as whole milliseconds, 1500 being
// 1.5 s after 1970, so the decimal conversion of the TSV form is not needed. No generation is
// written, so that column takes whatever default the table gives it.
Result<std::string> clickhouse_rowbinary_insert_query(std::string_view database, std::string_view table) {
    if (auto st = check_clickhouse_database_name(database); !st.ok()) return std::move(st).take_error();
    const std::string target = target_of(database, table);
    if (table == kDatapointsTable) {
        return join_lines({"INSERT INTO " + target + " (org_id, run_id, metric, step, value, wall_time, batch_id)",
                           "SELECT", "    {org_id:String},", "    run_id,", "    metric,", "    step,", "    value,",
                           "    fromUnixTimestamp64Milli(wall_time_ms),", "    {batch_id:String}",
                           "FROM input('run_id String, metric String, step UInt64, value Float64, wall_time_ms Int64')",
                           "FORMAT RowBinary"});
    }
    if (table == kHistogramsTable) {
        return join_lines(
            {"INSERT INTO " + target + " (org_id, run_id, metric, step, bin_edges, counts, wall_time, batch_id)", "SELECT",
             "    {org_id:String},", "    run_id,", "    metric,", "    step,", "    bin_edges,", "    counts,",
             "    fromUnixTimestamp64Milli(wall_time_ms),", "    {batch_id:String}",
             "FROM input('run_id String, metric String, step UInt64, bin_edges Array(Float64), counts Array(UInt64), "
             "wall_time_ms Int64')",
             "FORMAT RowBinary"});
    }
    return Error::msg("Unsupported ClickHouse bulk insert table: " + std::string(table));
}

// Deletes in ClickHouse are mutations that normally go on in the background. With mutations_sync =
// 1 the server replies after this one has finished there, so a success means that the rows are
// gone from that server. The database name is not checked here; the sender does that before
// calling.
std::string clickhouse_delete_generation_query(std::string_view database, std::string_view table) {
    return "ALTER TABLE " + target_of(database, table) +
           " DELETE WHERE run_id = {run_id:String} AND generation = {generation:UInt32} SETTINGS mutations_sync = 1";
}

// The inner LIMIT 1 lets the server stop at the first matching row, so the count is 0 or 1 however
// many rows the generation has.
std::string clickhouse_generation_rows_query(std::string_view database, std::string_view table) {
    return "SELECT count() FROM (SELECT 1 FROM " + target_of(database, table) +
           " WHERE run_id = {run_id:String} AND generation = {generation:UInt32} LIMIT 1)";
}

// With the LIMIT 1 of the query, "0" and "1" are the possible counts. Another text, even a number
// such as "12", is an error and not a yes, so that an odd reply does not decide whether rows get
// deleted.
Result<bool> parse_clickhouse_presence_reply(std::string_view text) {
    if (text == "0" || text == "0\n") return false;
    if (text == "1" || text == "1\n") return true;
    return Error::msg("unexpected reply to a row check: " +
                      visible_text(quoted_body(text, kProbeCutBytes)));
}

// The zero bytes keep the parts apart in the hash: without them tag "ab" with table "c" and tag
// "a" with table "bc" would hash alike. Their length is given explicitly because a view made from
// the plain literal would be empty. The readable prefix repeats tag and table ahead of the digest.
ClickHouseBatchId::ClickHouseBatchId(std::string_view tag, std::string_view table) {
    hash_.update(tag).update(std::string_view("\0", 1)).update(table).update(std::string_view("\0", 1));
    prefix_.append(tag).append(":").append(table).append(":");
}

// Moves the prefix out, so it may be called once, after the last piece of the body has been
// hashed.
std::string ClickHouseBatchId::finish() { return std::move(prefix_) + hash_.hex_digest(); }

// The id depends on tag, table and body alone, so the same batch gets the same id on a rerun. What
// tells attempts apart is added later, in the deduplication token.
std::string clickhouse_batch_id(std::string_view tag, std::string_view table, std::string_view body) {
    ClickHouseBatchId id(tag, table);
    id.update(body);
    return id.finish();
}

// Retries within an attempt repeat the token, which lets the server drop a batch that had landed
// although its reply was lost. A new attempt gets a new token, so its rows are not taken for those
// of an earlier attempt that have since been deleted.
std::string clickhouse_dedup_token(std::string_view batch_id, std::string_view attempt) {
    return std::string(batch_id) + ":" + std::string(attempt);
}

std::string new_clickhouse_attempt_id() { return sentry::new_event_id(); }

std::string clickhouse_url_encode(std::string_view text) { return percent_encode(text); }

// The closing slash matters because queries are matched by prefix: "run1/" does not match the ids
// of "run10/", while "run1" would.
std::string clickhouse_run_prefix(std::string_view key) { return clickhouse_url_encode(key) + "/"; }

// Key "run1" and attempt "a7" give "run1/a7/". It extends the run prefix, so an attempt can select
// the run's queries and leave its own out.
std::string clickhouse_attempt_prefix(std::string_view key, std::string_view attempt) {
    return clickhouse_run_prefix(key) + std::string(attempt) + "/";
}

// These settings make a success reply mean that the rows are written. Without async_insert=0 the
// server might buffer them, and without distributed_foreground_insert=1 a Distributed table might
// forward them after replying. The throw mode turns an exceeded time limit into an error instead
// of a partial result.
std::string clickhouse_insert_settings(std::uint32_t seconds) {
    return fmt::format("&max_execution_time={}&timeout_overflow_mode=throw&async_insert=0"
                       "&distributed_foreground_insert=1",
                       seconds);
}

// Selects the run's queries except those of the calling attempt, which would otherwise end its own
// inserts. SYNC makes the server wait for the chosen queries to stop before it replies.
std::string clickhouse_kill_earlier_query() {
    return "KILL QUERY WHERE startsWith(query_id, {prefix:String}) AND NOT startsWith(query_id, {attempt:String}) "
           "SYNC";
}

// Uses the same condition as the kill, so it counts what the kill should have ended.
// system.processes lists the queries of the answering server alone, which is why other hosts are
// ruled out separately.
std::string clickhouse_running_earlier_query() {
    return "SELECT count() FROM system.processes WHERE startsWith(query_id, {prefix:String}) AND NOT "
           "startsWith(query_id, {attempt:String})";
}

// Counts cluster entries that point to another host. Names starting with "test_" are left out
// because the server's stock configuration has sample clusters of that form, which say nothing
// about a real deployment.
std::string clickhouse_remote_hosts_query() {
    return "SELECT count() FROM system.clusters WHERE is_local = 0 AND NOT startsWith(cluster, 'test_')";
}

// The names written here have to agree with the table constants that clickhouse_tables_are_local
// compares the reply with; a difference makes that check answer false.
std::string clickhouse_table_engines_query() {
    return "SELECT name, engine FROM system.tables WHERE database = {database:String} AND name IN "
           "('datapoints_raw', 'histograms_raw')";
}

// "MergeTree" and "ReplacingMergeTree" pass. "ReplicatedMergeTree" and "SharedMergeTree" end the
// same way but have their data written by more than one server, so the name is searched for those
// words as well.
bool clickhouse_engine_is_local(std::string_view engine) {
    return engine.ends_with("MergeTree") && engine.find("Replicated") == std::string_view::npos &&
           engine.find("Shared") == std::string_view::npos && engine.find("Distributed") == std::string_view::npos;
}

namespace {

// One read of the shortcut: the reply text, or none when it failed.
boost::asio::awaitable<std::optional<std::string>> read_system(const ClickHouseClient& client, std::string label,
                                                               std::string what, std::string query,
                                                               std::string params) {
    // The format is set explicitly because the statement has no FORMAT clause and the replies are
    // compared as plain text.
    std::string url = client.config.url + "/?query=" + clickhouse_url_encode(query) + params +
                      "&default_format=TabSeparated";
    std::string answer;
    HttpHeaders headers{{"Content-Length", "0"}};
    Status st = co_await send_kept_statement(client, std::move(label), std::move(what), std::move(url),
                                             std::move(headers), KeptBody{}, &answer);
    // The reason of a failure is dropped: for the caller a read that failed and a read that proves
    // nothing lead to the same answer.
    if (!st.ok()) co_return std::nullopt;
    co_return answer;
}

}  // namespace

bool clickhouse_count_is_zero(std::string_view reply) { return reply == "0" || reply == "0\n"; }

// True only when both tables are listed and each has a local engine. An empty reply, a missing
// table, an unexpected name or a line of another shape gives false, so a doubt counts against the
// shortcut.
bool clickhouse_tables_are_local(std::string_view reply) {
    bool datapoints = false;
    bool histograms = false;
    for (std::string_view rest = reply; !rest.empty();) {
        const std::size_t nl = rest.find('\n');
        const std::string_view line = rest.substr(0, nl);
        // A last line without a line break leaves the rest empty, which ends the loop.
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        if (line.empty()) continue;
        // Two columns: a line with another shape proves nothing.
        const std::size_t tab = line.find('\t');
        if (tab == std::string_view::npos || line.find('\t', tab + 1) != std::string_view::npos) return false;
        const std::string_view table = line.substr(0, tab);
        if (!clickhouse_engine_is_local(line.substr(tab + 1))) return false;
        if (table == kDatapointsTable)
            datapoints = true;
        else if (table == kHistogramsTable)
            histograms = true;
        else
            return false;
    }
    return datapoints && histograms;
}

// Answers true when the server shows that no insert of an earlier attempt can still write rows.
// False means "not shown", not "still running", and the caller then has to rely on time instead.
// The steps run in order and stop at the first that fails: kill, count what is left, rule out
// other hosts, rule out shared tables.
boost::asio::awaitable<bool> clickhouse_end_earlier_inserts(const ClickHouseClient& client,
                                                            std::string_view run_prefix,
                                                            std::string_view attempt_prefix) {
    const std::string params = "&param_prefix=" + clickhouse_url_encode(run_prefix) +
                               "&param_attempt=" + clickhouse_url_encode(attempt_prefix);
    auto killed = co_await read_system(client, "ClickHouse kill of", "earlier inserts",
                                       clickhouse_kill_earlier_query(), params);
    if (!killed) co_return false;
    // The kill's reply text is not read; this count, taken after it, is what shows that the
    // queries are gone.
    auto running = co_await read_system(client, "ClickHouse read of", "system.processes",
                                        clickhouse_running_earlier_query(), params);
    if (!running || !clickhouse_count_is_zero(*running)) co_return false;
    // An insert could also be running on another server, which neither the kill nor the count
    // would see. So a configured remote host makes the answer false even with nothing running
    // here.
    auto remote = co_await read_system(client, "ClickHouse read of", "system.clusters",
                                       clickhouse_remote_hosts_query(), "");
    if (!remote || !clickhouse_count_is_zero(*remote)) co_return false;
    if (!check_clickhouse_database_name(client.config.database).ok()) co_return false;
    auto engines = co_await read_system(client, "ClickHouse read of", "system.tables",
                                        clickhouse_table_engines_query(),
                                        "&param_database=" + clickhouse_url_encode(client.config.database));
    // A replicated or shared table can receive rows through servers that no cluster entry names,
    // hence this last look at the engines.
    co_return engines && clickhouse_tables_are_local(*engines);
}

// Seven bits go into each byte, lowest first, and the top bit says that more follow: 300 becomes
// AC 02. The loop tests at its end so that 0 still writes one byte, 00.
void append_leb128(std::string& out, std::uint64_t value) {
    do {
        unsigned char byte = value & 0x7f;
        value >>= 7;
        if (value != 0) byte |= 0x80;
        out += static_cast<char>(byte);
    } while (value != 0);
}

// RowBinary has neither names nor separators, so the fields must come in exactly the order of the
// query's input() list; one left out or swapped would shift the reading of what follows. The value
// is copied bit for bit, so NaN and infinities survive.
void append_scalar_rowbinary(std::string& out, const ClickHouseScalarRow& row) {
    append_text(out, row.run_id);
    append_text(out, row.metric);
    append_u64_le(out, row.step);
    append_u64_le(out, std::bit_cast<std::uint64_t>(row.value));
    // The conversion keeps the two's complement bits, so a time before 1970 arrives intact: -1 is
    // written as eight FF bytes, which the server reads as Int64 -1.
    append_u64_le(out, static_cast<std::uint64_t>(row.wall_time_ms));
}

void append_histogram_rowbinary(std::string& out, const ClickHouseHistogramRow& row) {
    append_text(out, row.run_id);
    append_text(out, row.metric);
    append_u64_le(out, row.step);
    // A null array is written like an empty one, as the single length byte 00. The length has to
    // be there, or the server would take the next field for it.
    const std::size_t edges = row.bin_edges != nullptr ? row.bin_edges->size() : 0;
    append_leb128(out, edges);
    for (std::size_t i = 0; i < edges; ++i) append_u64_le(out, std::bit_cast<std::uint64_t>((*row.bin_edges)[i]));
    const std::size_t counts = row.counts != nullptr ? row.counts->size() : 0;
    append_leb128(out, counts);
    // The two arrays carry their own lengths, and these are not compared here: a histogram with 3
    // edges and 2 counts is written with lengths 3 and 2.
    for (std::size_t i = 0; i < counts; ++i) append_u64_le(out, (*row.counts)[i]);
    append_u64_le(out, static_cast<std::uint64_t>(row.wall_time_ms));
}

boost::asio::awaitable<Status> insert_clickhouse_tsv(const ClickHouseClient& client, std::string_view table,
                                                     std::string body, std::uint32_t generation,
                                                     std::string_view attempt, ClickHouseInsertName name) {
    // An empty body means no rows, so no id is computed and no request is made.
    if (body.empty()) co_return ok_status();
    std::string batch_id = clickhouse_batch_id(kDirectTsvTag, table, body);
    // The body is this coroutine's own parameter and is passed on by reference, so the call has to
    // be awaited here for the body to outlive the sending.
    co_return co_await insert_clickhouse_tsv_body(client, table, body, std::move(batch_id), generation, attempt,
                                                  std::move(name));
}

// The body stays with the caller, who must keep it alive and unchanged until the insert has been
// awaited. The batch id should belong to exactly this body, as the deduplication token is made
// from it.
boost::asio::awaitable<Status> insert_clickhouse_tsv_body(const ClickHouseClient& client, std::string_view table,
                                                          const std::string& body, std::string batch_id,
                                                          std::uint32_t generation, std::string_view attempt,
                                                          ClickHouseInsertName name) {
    co_return co_await insert_tsv_kept(client, table, KeptBody{body}, std::move(batch_id), generation, attempt,
                                       std::move(name));
}

// The spool is not read to compute an id, so the caller brings one, for instance from a
// ClickHouseBatchId fed while the lines were written. The spool has to stay in place until the
// last retry is over.
boost::asio::awaitable<Status> insert_clickhouse_tsv_file(const ClickHouseClient& client, std::string_view table,
                                                          const LineSpool& body, std::string batch_id,
                                                          std::uint32_t generation, std::string_view attempt,
                                                          ClickHouseInsertName name) {
    co_return co_await insert_tsv_kept(client, table, KeptBody{{}, &body}, std::move(batch_id), generation,
                                       attempt, std::move(name));
}

namespace {

boost::asio::awaitable<Status> insert_tsv_kept(const ClickHouseClient& client, std::string_view table,
                                               KeptBody body, std::string batch_id, std::uint32_t generation,
                                               std::string_view attempt, ClickHouseInsertName name) {
    // Checked before the statement is built, so an empty batch succeeds even for a table that has
    // no insert statement.
    if (body.file != nullptr ? body.file->empty() : body.text.empty()) co_return ok_status();
    auto query = clickhouse_tsv_insert_query(client.config.database, table);
    if (!query.ok()) co_return std::move(query).take_error();
    // The generation alone would not do: a registration may hand a rerun
    // the generation of the attempt whose rows it has just deleted.
    const std::string token = clickhouse_dedup_token(batch_id, fmt::format("{}:{}", generation, attempt));
    // Values go in as param_ entries for the typed placeholders of the SQL, so they need URL
    // encoding but no SQL quoting. The URL is built once, ahead of the retry loop, which is what
    // keeps batch id and token the same on each try. With batch id "b", generation 2 and attempt
    // "a7" the token is "b:2:a7".
    std::string url = client.config.url + "/?query=" + clickhouse_url_encode(*query) +
                      "&param_org_id=" + clickhouse_url_encode(client.org_id) +
                      "&param_batch_id=" + clickhouse_url_encode(batch_id) +
                      "&param_generation=" + std::to_string(generation) +
                      "&insert_deduplication_token=" + clickhouse_url_encode(token) +
                      clickhouse_insert_settings(client.insert_seconds);
    HttpHeaders headers{{"Content-Type", "text/tab-separated-values"}};
    // The address of `name` points into this coroutine's frame, which stays alive because the call
    // is awaited here.
    co_return co_await send_kept_statement(client, "ClickHouse insert into", std::string(table), std::move(url),
                                           std::move(headers), body, nullptr, &name);
}

}  // namespace

boost::asio::awaitable<Status> insert_clickhouse_rowbinary(const ClickHouseClient& client, std::string_view table,
                                                           std::string body, std::string batch_id,
                                                           std::string_view attempt, ClickHouseInsertName name) {
    auto query = clickhouse_rowbinary_insert_query(client.config.database, table);
    if (!query.ok()) co_return std::move(query).take_error();
    // The token is made from batch id and attempt without a generation, as this form of insert has
    // none. Everything in the URL stays fixed over the retries; only the query_id is added per
    // try.
    std::string url = client.config.url + "/?query=" + clickhouse_url_encode(*query) +
                      "&param_org_id=" + clickhouse_url_encode(client.org_id) +
                      "&param_batch_id=" + clickhouse_url_encode(batch_id) + "&insert_deduplication_token=" +
                      clickhouse_url_encode(clickhouse_dedup_token(batch_id, attempt)) +
                      clickhouse_insert_settings(client.insert_seconds);
    HttpHeaders headers{{"Content-Type", "application/octet-stream"}};
    co_return co_await send_kept_statement(client, "ClickHouse RowBinary insert into", std::string(table),
                                           std::move(url), std::move(headers), KeptBody{body}, nullptr, &name);
}

boost::asio::awaitable<Status> delete_clickhouse_generation(const ClickHouseClient& client, std::string_view table,
                                                            std::string_view run_id, std::uint32_t generation) {
    // The query builder puts the name between backticks unchecked, so the check has to come first.
    if (auto st = check_clickhouse_database_name(client.config.database); !st.ok()) co_return st;
    std::string url = client.config.url + "/?query=" +
                      clickhouse_url_encode(clickhouse_delete_generation_query(client.config.database, table)) +
                      "&param_run_id=" + clickhouse_url_encode(run_id) +
                      "&param_generation=" + std::to_string(generation);
    HttpHeaders headers{{"Content-Length", "0"}};
    // Sent without an insert name, so it carries no query_id and a kill by run prefix does not
    // touch it. A retry after a lost reply is harmless in effect: the same condition then finds
    // fewer rows or none.
    co_return co_await send_clickhouse_statement(client, "ClickHouse delete from", std::string(table), std::move(url),
                                                 std::move(headers), std::string());
}

boost::asio::awaitable<Result<bool>> clickhouse_generation_has_rows(const ClickHouseClient& client,
                                                                    std::string_view table, std::string_view run_id,
                                                                    std::uint32_t generation) {
    if (auto st = check_clickhouse_database_name(client.config.database); !st.ok()) co_return std::move(st).take_error();
    // The reply format is fixed to TabSeparated, which gives the parser the bare "0" or "1" with a
    // line break that it accepts.
    std::string url = client.config.url + "/?query=" +
                      clickhouse_url_encode(clickhouse_generation_rows_query(client.config.database, table)) +
                      "&param_run_id=" + clickhouse_url_encode(run_id) +
                      "&param_generation=" + std::to_string(generation) + "&default_format=TabSeparated";
    HttpHeaders headers{{"Content-Length", "0"}};
    std::string answer;
    Status read = co_await send_kept_statement(client, "ClickHouse row check of", std::string(table), std::move(url),
                                               std::move(headers), KeptBody{}, &answer);
    // A failed request comes back as an error and never as "no rows", which would make a caller
    // skip a delete that is needed.
    if (!read.ok()) co_return std::move(read).take_error();
    co_return parse_clickhouse_presence_reply(answer);
}

// Spares the server a mutation, which is costly even when it matches nothing. The check and the
// delete are two requests, so the answer "no rows" holds only if no insert of this generation is
// still running.
boost::asio::awaitable<Status> delete_clickhouse_generation_if_present(const ClickHouseClient& client,
                                                                       std::string_view table,
                                                                       std::string_view run_id,
                                                                       std::uint32_t generation) {
    Result<bool> present = co_await clickhouse_generation_has_rows(client, table, run_id, generation);
    if (!present.ok()) co_return std::move(present).take_error();
    if (!*present) co_return ok_status();
    co_return co_await delete_clickhouse_generation(client, table, run_id, generation);
}

// Deletes one generation after another, each once: 3, 1, 3 deletes 3 and then 1. The first failure
// ends the loop and leaves the later generations as they are, so a caller that tries again should
// pass the whole list.
boost::asio::awaitable<Status> delete_clickhouse_generations(const ClickHouseClient& client, std::string_view table,
                                                             std::string_view run_id,
                                                             std::vector<std::uint32_t> generations) {
    std::vector<std::uint32_t> done;
    for (std::uint32_t generation : generations) {
        if (std::find(done.begin(), done.end(), generation) != done.end()) continue;
        done.push_back(generation);
        Status st = co_await delete_clickhouse_generation(client, table, run_id, generation);
        if (!st.ok()) co_return st;
    }
    co_return ok_status();
}

// Sorts a reply into success, a failure worth retrying under one of two policies, or a final
// failure with `retry` left empty. A 500 that mentions MEMORY_LIMIT_EXCEEDED is an overload, a
// plain 503 is standard, and a 400 for a bad statement is final.
ClickHouseReply classify_clickhouse_reply(std::string_view prefix, int status, std::string_view text) {
    ClickHouseReply reply;
    if (status >= 200 && status < 300) {
        reply.success = true;
        return reply;
    }
    // The quote is cut to its limit, but the overload markers below are searched in the whole
    // text, so a marker far into a long error still counts.
    reply.message = std::string(prefix) + " error " + status_text(status) + ": " +
                    quoted_body(without_final_line_ends(text), kReplyCutBytes);
    // 429 first, then the overload markers, then other server errors.
    if (status == 429 || text.find("MEMORY_LIMIT_EXCEEDED") != std::string_view::npos ||
        text.find("OvercommitTracker") != std::string_view::npos ||
        text.find("TOO_MANY_SIMULTANEOUS_QUERIES") != std::string_view::npos)
        reply.retry = ClickHouseRetryPolicy::Overload;
    else if (status >= 500 && status <= 599)
        reply.retry = ClickHouseRetryPolicy::Standard;
    return reply;
}

boost::asio::awaitable<Status> send_clickhouse_statement(const ClickHouseClient& client, std::string label,
                                                         std::string table, std::string url, HttpHeaders headers,
                                                         std::string body) {
    // The body is a parameter of this coroutine and the kept body merely views it, so awaiting
    // here keeps it alive through the retries.
    co_return co_await send_kept_statement(client, std::move(label), std::move(table), std::move(url),
                                           std::move(headers), KeptBody{body});
}

namespace {

// The one path for statements that need retries. `answer` is written on success alone, so a caller
// must look at the status before using it. `client`, `answer`, `name` and what `body` refers to
// are borrowed and have to last until the result is there.
boost::asio::awaitable<Status> send_kept_statement(const ClickHouseClient& client, std::string label,
                                                   std::string table, std::string url, HttpHeaders headers,
                                                   KeptBody body, std::string* answer,
                                                   const ClickHouseInsertName* name) {
    const std::string prefix = label + " `" + table + "`";
    // One permit covers all tries and the waits between them, so a statement that backs off keeps
    // its slot and does not let others add to an overloaded server's work. It is released when
    // this coroutine ends.
    auto permit = co_await Semaphore::acquire_owned(client.limiter);
    if (!permit) co_return Error::msg(prefix + " failed: query limiter closed");

    // A reply moves the loop to the policy its kind of failure asks for; a
    // lost connection keeps the one in force and never says "final retry".
    auto attempt = [&](RetryAttempt a) -> boost::asio::awaitable<RetryStep<Status>> {
        // Built anew for each try, because sending moves the request away; URL and headers are
        // therefore copied and stay intact for the next one.
        HttpRequest req;
        // POST is needed even without a body: ClickHouse treats GET as read-only and would refuse
        // a delete or a kill.
        req.method = "POST";
        req.url = url;
        if (name != nullptr) {
            // Asked before each try and not just the first, so a condition that changes during a
            // retry wait stops the next send. Its error is final and uses up no further tries.
            if (name->before_send) {
                if (Status ready = name->before_send(); !ready.ok())
                    co_return RetryStep<Status>::stop(Error::msg(prefix + " failed: " + ready.error().display()));
            }
            // A try of its own: the server refuses a query_id still running.
            req.url += "&query_id=" + clickhouse_url_encode(fmt::format("{}{}/{}", name->attempt_prefix, name->part,
                                                                        a.number - 1));
        }
        req.headers = credential_headers(client);
        req.headers.insert(req.headers.end(), headers.begin(), headers.end());
        if (Status attached = attach_kept_body(req, body); !attached.ok())
            co_return RetryStep<Status>::stop(Error::msg(prefix + " failed: " + attached.error().display()));
        HttpResult result = co_await client.http.send(std::move(req));
        if (!result.ok()) {
            Error failed = Error::msg(prefix + " failed: " + result.error().display());
            // A transport error that cannot pass, by its own account, ends the loop at once. The
            // others are retried without changing the policy, even though the server may have
            // carried the statement out; for inserts the repeated token covers that case.
            if (!result.error().may_pass()) co_return RetryStep<Status>::stop(std::move(failed));
            co_return RetryStep<Status>::retry(std::move(failed)).silent();
        }
        const HttpResponse& resp = result.value();
        ClickHouseReply reply = classify_clickhouse_reply(prefix, resp.status, resp.body);
        if (reply.success) {
            // Copied out here because the response ends with this try.
            if (answer != nullptr) *answer = resp.text();
            co_return RetryStep<Status>::stop(ok_status());
        }
        // Not retryable: final at once, silently.
        if (!reply.retry) co_return RetryStep<Status>::stop(Error::msg(std::move(reply.message)));
        // The policy follows the latest reply: a first 503 runs under the 3 retries of the
        // standard policy, and a 429 after it moves the loop to the 8 of the overload policy.
        co_return RetryStep<Status>::retry(Error::msg(std::move(reply.message))).under(policy_of(*reply.retry));
    };
    // The context borrows the clock from the client, while the notice function is copied into the
    // sink. A client without a notice function leaves the sink unset.
    RetryContext ctx{client.clock.get(), nullptr, std::string(), {}};
    // The lines quote the server's reply, which may hold terminal controls.
    if (client.notice) ctx.sink = [notice = client.notice](std::string_view line) { notice(visible_text(line)); };
    // Awaited inside this frame because the attempt refers to its locals: the URL, the headers,
    // the prefix and the body view.
    Status done = co_await run_with_retry(kStandardPolicy, std::move(ctx), std::move(attempt));
    co_return done;
}

}  // namespace

}  // namespace velmora
