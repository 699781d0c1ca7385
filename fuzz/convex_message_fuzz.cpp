// Feeds arbitrary text frames to the Convex server-message decoder, and
// every query value it yields to the run-record readers, as the watch does.
// Consecutive inputs share the chunk buffer, so chunked Transitions that
// span inputs are exercised too.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "watch/agent_run.hpp"
#include "watch/convex_protocol.hpp"
#include "watch/run_health.hpp"
#include "watch/watch_record.hpp"

using namespace velmora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static TransitionChunks chunks;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto msg = decode_convex_server_message(text, chunks);
    if (!msg) return 0;
    for (const auto& u : msg->updates) {
        if (u.result.kind != ConvexResult::Kind::Value) continue;
        auto runs = u.result.value.is_array() ? read_agent_runs(u.result.value) : Result<std::vector<AgentRun>>(Error::msg(""));
        if (!runs) {
            auto one = read_agent_run(u.result.value);
            if (!one) continue;
            runs = std::vector<AgentRun>{std::move(*one)};
        }
        for (const auto& run : *runs) {
            // Every record that reads must classify and print.
            RunHealth h = classify_run(run, 1800000000000ull, 900);
            (void)format_watch_line(build_watch_event(WatchEventKind::Snapshot, run, h, 1800000000000ull));
            (void)serialize_watch_record(build_watch_event(WatchEventKind::WarningAdded, run, h, 0));
        }
    }
    return 0;
}
