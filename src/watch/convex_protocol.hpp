#pragma once
// The messages of the Convex sync WebSocket that our client speaks: it sends
// Connect and ModifyQuerySet (Add), and reads Transition (query results),
// TransitionChunk (a large Transition cut into parts), Ping and FatalError.
// Everything else the server may send is ignored.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json_view.hpp"
#include "json/json_write.hpp"
#include "basics/result.hpp"

namespace velmora {

// One result of a query: a value (its wire form, read in place in the
// message that brought it), an error message, or an application error (a
// message with data attached).
struct ConvexResult {
    enum class Kind { Value, Error, AppError };
    Kind kind = Kind::Value;
    std::shared_ptr<const JsonView> held;  // Kind::Value: the view `value` is of
    JsonNode value;                        // Kind::Value
    std::string message;                   // Kind::Error, Kind::AppError
};

struct ConvexQueryUpdate {
    std::uint64_t query_id = 0;
    ConvexResult result;
};

// One decoded server message.
struct ConvexServerMessage {
    enum class Type { Transition, Ping, FatalError, Ignored };
    Type type = Type::Ignored;
    std::vector<ConvexQueryUpdate> updates;  // Transition, in message order
    std::vector<std::uint64_t> removed;      // Transition: queries the server dropped
    std::string error;                       // FatalError
};

// Collects the parts of a chunked Transition until the last one arrives.
// The most text one server message may hold, whether it comes in one frame
// or as the chunks of a transition: far above any real transition of the
// watch's queries, and what keeps a server that never ends one from
// growing the process.
inline constexpr std::size_t kConvexMessageBytes = std::size_t(16) << 20;

struct TransitionChunks {
    std::string id;
    std::uint64_t next_part = 0;
    std::string text;
};

// Decodes one text frame, read in place: the values of a Transition keep
// the frame's text. A TransitionChunk that is not the last part gives
// Ignored; the last part gives the whole Transition. Malformed messages,
// chunks out of order and a series past kConvexMessageBytes (or announcing
// more parts than could fit in it) fail.
Result<ConvexServerMessage> decode_convex_server_message(std::string text, TransitionChunks& chunks);

std::string encode_convex_connect(std::string_view session_id, std::uint64_t connection_count,
                                  std::uint64_t client_ts_ms);
// ModifyQuerySet from `base_version` to base + 1, adding one query whose
// argument list is the one argument object.
std::string encode_convex_add_query(std::uint64_t base_version, std::uint64_t query_id, std::string_view udf_path,
                                    const Json& args);

}  // namespace velmora
