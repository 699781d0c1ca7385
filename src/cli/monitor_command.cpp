// `monitor watch`: the command line's options handed to the watch.
#include "cli/handlers.hpp"
#include "console/output.hpp"
#include "watch/monitor_watch.hpp"

namespace velmora {

namespace {

WatchOutput watch_output(WatchFormat f) {
    switch (f) {
        case WatchFormat::Json: return WatchOutput::Json;
        case WatchFormat::Ndjson: return WatchOutput::Ndjson;
        case WatchFormat::Text: break;
    }
    return WatchOutput::Text;
}

}  // namespace

boost::asio::awaitable<Status> run_monitor_command(MonitorArgs args) {
    // What it prints is all it does: with standard output closed, nothing is asked.
    if (Status s = check_standard_output(); !s) co_return s;
    auto& a = std::get<MonitorWatchArgs>(args.command);
    WatchOptions o;
    o.run_id = std::move(a.run_id);
    o.project = std::move(a.project);
    o.status = std::move(a.status);
    o.stalled_after_secs = a.stalled_after;
    o.once = a.once;
    o.format = watch_output(a.format);
    co_return co_await run_monitor_watch(std::move(o));
}

}  // namespace velmora
