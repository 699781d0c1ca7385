// The run's system metadata file, found by name and fetched through the
// download engine.

#include "json/json_view.hpp"
#include "export_wandb/client.hpp"
#include "export_wandb/download.hpp"

namespace velmora {

// Looks a run's metadata file up by its fixed name, downloads its bytes and parses them as JSON. A
// run that lacks the file gives an empty optional, while a failed lookup, download or parse gives
// an error, so a caller can tell absence from failure. The record found supplies the first URL,
// and two steps go to the download engine: one fetches bytes from a URL, the other repeats the
// lookup for a new record.
boost::asio::awaitable<Result<std::optional<JsonView>>> fetch_wandb_metadata(WandbClient client, std::string entity,
                                                                             std::string project, std::string run_name,
                                                                             std::string run_state) {
    const std::string name = "wandb-metadata.json";
    auto found = co_await find_wandb_run_file(client, entity, project, run_name, name);
    if (!found.ok()) co_return std::move(found).take_error();
    if (!*found) co_return std::optional<JsonView>();
    const WandbFile file = **found;

    // The size is worked out once, from the first lookup, so a refreshed record does not change
    // what later calls are given.
    TransferStep<std::string> transfer = [client, listed = listed_size_of(file, run_state)](std::string url) {
        return download_wandb_file_bytes(client, std::move(url), listed);
    };
    // A coroutine lambda keeps its captures in the closure, not in the coroutine's frame: the
    // closure must outlive each awaitable it returns.
    RefreshStep refresh = [client, entity, project, run_name, name]() -> boost::asio::awaitable<Result<RefreshedSource>> {
        auto f = co_await refresh_wandb_file_url(client, entity, project, run_name, name);
        if (!f.ok()) co_return std::move(f).take_error();
        co_return RefreshedSource(std::move(*f));
    };
    std::string start = initial_download_url(file);
    Json context = file_download_context(entity, project, run_name, name);
    std::optional<WandbFile> record = file;
    auto bytes = co_await download_with_url_refresh<std::string>(client, std::move(start), std::move(transfer),
                                                                 std::move(refresh), std::move(record),
                                                                 std::move(context));
    if (!bytes.ok()) co_return std::move(bytes).take_error();
    // In place: a tree of a file of many small values would cost tens of
    // times the file.
    auto parsed = JsonView::parse(std::move(*bytes));
    if (!parsed.ok()) co_return Error::msg("Failed to parse wandb-metadata.json: " + parsed.error().display());
    co_return std::optional<JsonView>(std::move(*parsed));
}

}  // namespace velmora
