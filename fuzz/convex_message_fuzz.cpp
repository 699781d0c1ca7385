// Feeds arbitrary text frames to the Convex server-message decoder, and
// every query value it yields to the run-record readers, as the watch does.
// The decoder reads in place: a frame it accepts is one the JSON library
// accepts, and each value it yields is the library's reading of the same
// member, every plain number a float.
// Consecutive inputs share the chunk buffer, so chunked Transitions that
// span inputs are exercised too. An input that starts with byte 0x01 is a
// series of chunks made from its next three bytes (part size, part count,
// announced total): a few bytes reach sizes past what a series may hold.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "json/json_read.hpp"
#include "watch/agent_run.hpp"
#include "watch/convex_protocol.hpp"
#include "watch/run_health.hpp"
#include "watch/watch_record.hpp"

using namespace velmora;

namespace {

// Never more held than a series may hold; the part that would pass it, or
// a total announced past it, fails at once.
void chunk_series(const uint8_t* data) {
    const std::size_t part_bytes = (std::size_t(data[0]) + 1) << 16;  // 64 KiB to 16 MiB
    const unsigned parts = unsigned(data[1]) + 1;
    const std::uint64_t total = std::uint64_t(1) << (data[2] % 64);
    const std::string part(part_bytes, 'a');
    TransitionChunks chunks;
    std::uint64_t sent = 0;
    for (unsigned i = 0; i < parts && i < total; ++i) {
        const std::string frame = fmt::format(
            R"({{"type":"TransitionChunk","chunk":"{}","transitionId":"t","partNumber":{},"totalParts":{}}})", part, i,
            total);
        auto msg = decode_convex_server_message(std::string(frame), chunks);
        sent += part_bytes;
        const bool fits = total <= kConvexMessageBytes && sent <= kConvexMessageBytes;
        if (chunks.text.size() > kConvexMessageBytes) std::abort();
        if (!fits) {
            if (msg) std::abort();
            return;
        }
        if (i + 1 < total && !msg) std::abort();
    }
}

// The library's reading of a wire value, every plain number a float.
Json as_convex_floats(Json v) {
    if (v.is_number()) return Json(v.get<double>());
    if (v.is_array() || v.is_object())
        for (auto& e : v) e = as_convex_floats(std::move(e));
    return v;
}

// The frame as the library reads it: accepted alike, the same values.
void check_against_library(std::string_view text, const ConvexServerMessage& msg) {
    auto tree = parse_json(text);
    if (!tree) std::abort();
    if (msg.type != ConvexServerMessage::Type::Transition) return;
    std::size_t u = 0;
    for (const auto& mod : (*tree)["modifications"]) {
        if (mod["type"] == "QueryRemoved") continue;
        if (u >= msg.updates.size()) std::abort();
        const ConvexResult& result = msg.updates[u++].result;
        if (mod["type"] != "QueryUpdated") continue;
        if (json_compact(as_convex_floats(mod["value"])) != convex_value_text(result.value)) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 4 && data[0] == 0x01) {
        chunk_series(data + 1);
        return 0;
    }
    static TransitionChunks chunks;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    const bool whole_frame = chunks.text.empty();
    auto msg = decode_convex_server_message(std::string(text), chunks);
    if (!msg) return 0;
    if (whole_frame) check_against_library(text, *msg);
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
