// The GraphQL queries of the W&B client and the reading of their replies.


#include <fmt/format.h>

#include "secrets/secret_redaction.hpp"
#include "net/seen_tokens.hpp"
#include "export_wandb/client.hpp"
#include "export_wandb/replies.hpp"

namespace velmora {

// Sends GraphQL requests for runs, files and parquet history, and hands each reply's data to a
// reader that checks its shape. Variables are built afresh for each request, and a failed request
// returns its error before any reading. Runs are fetched one page per call, with the loop left to
// the caller, while files are paged here until the listing is complete. A lookup by file name is a
// single request, and refreshing a URL is that same lookup with absence turned into an error.
const char* const kRunsQuery =
    "query Runs($entity: String!, $project: String!, $cursor: String) { project(name: $project, entityName: "
    "$entity) { runs(first: 100, after: $cursor) { edges { cursor node { id name displayName state createdAt "
    "heartbeatAt group jobType notes tags config summaryMetrics historyLineCount historyTail fileCount "
    "files(first: 10) { edges { node { name } } pageInfo { hasNextPage } } } } pageInfo { hasNextPage } } } }";

// `pageInfo` is asked only whether more follows, so the place to resume comes from the edges' own
// cursors. `fileCount` lets the reader tell a run without files from a reply that lost its file
// list.
const char* const kRunFilesQuery =
    "query RunFiles($entity: String!, $project: String!, $runName: String!, $cursor: String) { project(name: "
    "$project, entityName: $entity) { run(name: $runName) { fileCount files(first: 500, after: $cursor) { edges "
    "{ cursor node { name url(upload: false) directUrl sizeBytes } } pageInfo { hasNextPage } } } } }";

// No `pageInfo` is asked for, so this lookup is never paged: the file must be among the at most 10
// edges of the one reply.
const char* const kRunFileByNameQuery =
    "query RunFileByName($entity: String!, $project: String!, $runName: String!, $names: [String!]) { "
    "project(name: $project, entityName: $entity) { run(name: $runName) { files(names: $names, first: 10) { "
    "edges { node { name url(upload: false) directUrl sizeBytes } } } } } }";

const char* const kParquetHistoryQuery =
    "query ParquetHistory($entity: String!, $project: String!, $runName: String!) { project(name: $project, "
    "entityName: $entity) { run(name: $runName) { parquetHistory(liveKeys: []) { parquetUrls } } } }";

const char* const kHistoryPageQuery =
    "query HistoryPage($entity: String!, $project: String!, $run: String!, $minStep: Int64!, $maxStep: "
    "Int64!, $pageSize: Int!) { project(name: $project, entityName: $entity) { run(name: $run) { "
    "history(minStep: $minStep, maxStep: $maxStep, samples: $pageSize) } } }";

namespace {

// Elements of an initializer_list are const, so each value is copied into the object, even one the
// caller moved into the list.
Json graphql_variables(std::initializer_list<std::pair<const char*, Json>> members) {
    Json v = Json::object();
    for (const auto& [k, val] : members) v[k] = val;
    return v;
}

// The first page sends an explicit null, so the variable is present in every paged request.
Json cursor_value(const std::optional<std::string>& cursor) { return cursor ? Json(*cursor) : Json(nullptr); }

}  // namespace

// The strings are taken by value so that they live in the coroutine's frame across the request.
// The cursor is used twice: as a variable, and by the reader, which refuses a reply that leads
// back to the cursor just sent. A longer loop, such as A, B, A, is for the caller to catch, since
// one call knows only one cursor.
boost::asio::awaitable<Result<WandbRunsPage>> fetch_wandb_runs_page(WandbClient client, std::string entity,
                                                                    std::string project,
                                                                    std::optional<std::string> cursor) {
    Json vars = graphql_variables({{"entity", entity}, {"project", project}, {"cursor", cursor_value(cursor)}});
    auto data = co_await post_wandb_graphql(client, kRunsQuery, std::move(vars));
    if (!data.ok()) co_return std::move(data).take_error();
    co_return read_wandb_runs_page(graphql_data(*data), cursor);
}

// Gives the whole listing or an error, never the pages gathered before a failure. With full pages,
// a run of 1200 files takes three requests: 500, 500 and 200.
boost::asio::awaitable<Result<std::vector<WandbFile>>> list_wandb_run_files(WandbClient client, std::string entity,
                                                                            std::string project,
                                                                            std::string run_name,
                                                                            std::optional<std::string> prefix) {
    std::vector<WandbFile> files;
    std::optional<std::string> cursor;
    SeenTokens sent;
    for (;;) {
        Json vars = graphql_variables({{"entity", entity},
                                       {"project", project},
                                       {"runName", run_name},
                                       {"cursor", cursor_value(cursor)}});
        auto data = co_await post_wandb_graphql(client, kRunFilesQuery, std::move(vars));
        if (!data.ok()) co_return std::move(data).take_error();
        auto page = read_wandb_files_page(graphql_data(*data));
        if (!page.ok()) co_return std::move(page).take_error();
        // The reader sets this when the reply has no file list and no positive file count. On the
        // first page the result is then an empty list, not an error.
        if (page->no_connection) break;
        const bool empty = page->files.empty();
        for (auto& f : page->files) files.push_back(std::move(f));
        // An empty page has no edge to take a cursor from. If more is claimed, the listing cannot
        // go on, and returning what was gathered would pass a partial list off as complete.
        if (empty) {
            if (page->has_next)
                co_return Error::msg("W&B files pagination returned an empty page before completion");
            break;
        }
        if (!page->has_next) break;
        // A cursor that is empty or was sent before would fetch a page
        // already seen, for ever.
        if (page->cursor.empty())
            co_return Error::msg("W&B RunFiles pagination claimed another page without a cursor");
        // Every cursor sent is remembered, not just the latest: with A, B, A the third reply is
        // refused, though A differs from the B just sent.
        if (!sent.first_time(page->cursor))
            co_return Error::msg(fmt::format("W&B RunFiles pagination repeated the cursor {}",
                                             quoted_outside_text(page->cursor)));
        cursor = page->cursor;
    }
    // Filtering waits until paging is over, so a page whose names all miss the prefix is not taken
    // for an empty one.
    if (prefix) std::erase_if(files, [&](const WandbFile& f) { return !f.name.starts_with(*prefix); });
    co_return files;
}

// Three outcomes to keep apart: an error when the request or reply is bad, an empty optional when
// the run has no such file, and otherwise the file's record.
boost::asio::awaitable<Result<std::optional<WandbFile>>> find_wandb_run_file(WandbClient client, std::string entity,
                                                                             std::string project,
                                                                             std::string run_name,
                                                                             std::string file_name) {
    // The query declares `$names` as a list, so even a single name goes in an array.
    Json names = Json::array({file_name});
    Json vars = graphql_variables(
        {{"entity", entity}, {"project", project}, {"runName", run_name}, {"names", std::move(names)}});
    auto data = co_await post_wandb_graphql(client, kRunFileByNameQuery, std::move(vars));
    if (!data.ok()) co_return std::move(data).take_error();
    co_return read_wandb_file_lookup(graphql_data(*data), file_name);
}

// Here the caller expects the file to exist, so absence is an error. The result is the whole
// record as it now stands, not just a URL.
boost::asio::awaitable<Result<WandbFile>> refresh_wandb_file_url(WandbClient client, std::string entity,
                                                                 std::string project, std::string run_name,
                                                                 std::string file_name) {
    auto found = co_await find_wandb_run_file(client, entity, project, run_name, file_name);
    if (!found.ok()) co_return std::move(found).take_error();
    if (!*found)
        co_return Error::msg(fmt::format("W&B file {} not found while refreshing download URL", file_name));
    co_return std::move(**found);
}

// Only a failed request is an error. A reply without parquet history gives an empty list.
boost::asio::awaitable<Result<std::vector<std::string>>> fetch_parquet_history_urls(WandbClient client,
                                                                                    std::string entity,
                                                                                    std::string project,
                                                                                    std::string run_name) {
    Json vars = graphql_variables({{"entity", entity}, {"project", project}, {"runName", run_name}});
    auto data = co_await post_wandb_graphql(client, kParquetHistoryQuery, std::move(vars));
    if (!data.ok()) co_return std::move(data).take_error();
    co_return read_parquet_history_urls(graphql_data(*data));
}

}  // namespace velmora
