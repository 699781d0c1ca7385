// `export velmora`: the metric data of one or more runs, rendered by the
// metrics service in the format asked for, written to a file in one step
// (or to standard output once it is complete).
// `export wandb` has a handler of its own.
#include <cstdio>

#include <fmt/format.h>

#include "cli/get_command.hpp"
#include "cli/handlers.hpp"
#include "cli/metric_output.hpp"
#include "cloud/metric_queries.hpp"
#include "basics/text.hpp"

namespace velmora {

namespace {

// "a, b,,c" → "a", "b", "", "c": white space around each id goes, empty ids stay.
std::vector<std::string> split_run_ids(std::string_view text) {
    std::vector<std::string> ids;
    std::size_t from = 0;
    for (;;) {
        std::size_t comma = text.find(',', from);
        std::string_view piece = text.substr(from, comma == std::string_view::npos ? std::string_view::npos : comma - from);
        ids.emplace_back(trim_ascii_whitespace(piece));
        if (comma == std::string_view::npos) break;
        from = comma + 1;
    }
    return ids;
}


boost::asio::awaitable<Status> run_export_velmora(ExportVelmoraArgs args) {
    auto client = read_api_client_from_config();
    if (!client) co_return std::move(client).take_error();
    MetricsQuery query;
    query.runs = split_run_ids(args.run_id);
    query.format = args.format;
    if (args.metric) query.metrics = std::vector<std::string>{*args.metric};
    std::fprintf(stderr, "Exporting %zu run(s) in %s format...\n", query.runs.size(), args.format.c_str());
    std::string target = args.output ? *args.output
                                     : "metrics_export." + (args.format == "arrow_stream" ? std::string("arrows")
                                                                                           : args.format);
    co_return co_await save_metrics_query(*client, std::move(query), std::move(target));
}

}  // namespace

boost::asio::awaitable<Status> run_export_command(ExportArgs args) {
    if (auto* wandb = std::get_if<ExportWandbArgs>(&args.command)) {
        co_return co_await run_export_wandb_command(std::move(*wandb));
    }
    auto velmora = std::get<ExportVelmoraArgs>(std::move(args.command));
    const std::optional<std::string> output = velmora.output;
    Status s = co_await run_export_velmora(std::move(velmora));
    if (!s && output) release_output_reader(*output);
    co_return s;
}

}  // namespace velmora
