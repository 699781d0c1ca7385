/*
 * Decodes the text frames of the sync socket and builds the two kinds of frame the client sends. A
 * frame is parsed once in decode_message, which branches on its type; value results stay nodes
 * into the parsed view, which each of them keeps alive through a shared pointer. The parts of a
 * chunked transition gather in the caller's TransitionChunks, so one such object must be passed
 * for all frames of a connection. When the last part arrives, the joined text goes through
 * decode_message again, one level deeper.
 */
#include "watch/convex_protocol.hpp"

#include <fmt/format.h>

#include "secrets/secret_redaction.hpp"
#include "watch/agent_run.hpp"
#include "watch/convex_value.hpp"

namespace velmora {

namespace {

// Absence alone fails here: a field that is present but null is returned, and the caller's own
// type check decides on it.
Result<JsonNode> member(JsonNode object, const char* name) {
    JsonNode m = object.find(name);
    if (!m) return Error::msg(fmt::format("missing field `{}`", name));
    return m;
}

Result<std::string> string_member(JsonNode object, const char* name) {
    auto m = member(object, name);
    if (!m) return std::move(m).take_error();
    if (!m->is_string())
        return Error::msg(
            fmt::format("invalid type: {}, expected a string", describe_wire_value(*m, JsonNumbers::AsWritten)));
    return m->str();
}

// Also reads partNumber and totalParts, so ids and chunk counters pass the same number check.
Result<std::uint64_t> id_member(JsonNode object, const char* name) {
    auto m = member(object, name);
    if (!m) return std::move(m).take_error();
    return read_u64_value(*m, JsonNumbers::AsWritten);
}

// The values stay in the message, which every result of it shares.
Result<ConvexServerMessage> decode_transition(const std::shared_ptr<const JsonView>& view) {
    JsonNode msg = view->root();
    auto mods = member(msg, "modifications");
    if (!mods) return std::move(mods).take_error();
    if (!mods->is_array()) return Error::msg("invalid type: modifications, expected a sequence");
    ConvexServerMessage out;
    out.type = ConvexServerMessage::Type::Transition;
    // One bad modification fails the whole message. The updates gathered so far go with `out`, so
    // the caller sees all of a transition or none of it.
    for (JsonNode mod : mods->elements()) {
        if (!mod.is_object()) return Error::msg("invalid type: modification, expected a map");
        auto type = string_member(mod, "type");
        if (!type) return std::move(type).take_error();
        auto id = id_member(mod, "queryId");
        if (!id) return std::move(id).take_error();
        if (*type == "QueryUpdated") {
            // Only absence is an error: null is a result too, which runs_from_convex_result reads
            // as no run.
            JsonNode value = mod.find("value");
            if (!value) return Error::msg("missing field `value`");
            ConvexQueryUpdate u;
            u.query_id = *id;
            u.result.kind = ConvexResult::Kind::Value;
            // `value` points into the view, so `held` must be set with it; without that the view
            // would be gone once decoding returns.
            u.result.held = view;
            u.result.value = value;
            out.updates.push_back(std::move(u));
        } else if (*type == "QueryFailed") {
            auto message = string_member(mod, "errorMessage");
            if (!message) return std::move(message).take_error();
            ConvexQueryUpdate u;
            u.query_id = *id;
            // An application error carries data; a plain failure has none
            // (or null).
            JsonNode data = mod.find("errorData");
            // "errorData": null gives Error, "errorData": {"code": 1} gives AppError. Only the
            // presence of the data is kept, not the data.
            bool app = data && !data.is_null();
            u.result.kind = app ? ConvexResult::Kind::AppError : ConvexResult::Kind::Error;
            u.result.message = std::move(*message);
            out.updates.push_back(std::move(u));
        } else if (*type == "QueryRemoved") {
            out.removed.push_back(*id);
        } else {
            return Error::msg(fmt::format("unknown modification type `{}`", quoted_outside_text(*type)));
        }
    }
    return out;
}

// `depth` is 0 for a frame from the socket and 1 for text joined from chunks.
Result<ConvexServerMessage> decode_message(std::string text, TransitionChunks& chunks, int depth) {
    auto parsed = JsonView::parse(std::move(text));
    if (!parsed) return std::move(parsed).take_error();
    auto view = std::make_shared<const JsonView>(std::move(*parsed));
    JsonNode msg = view->root();
    if (!msg.is_object())
        return Error::msg(
            fmt::format("invalid type: {}, expected a map", describe_wire_value(msg, JsonNumbers::AsWritten)));
    auto type = string_member(msg, "type");
    if (!type) return std::move(type).take_error();
    if (*type == "Transition") return decode_transition(view);
    if (*type == "Ping") return ConvexServerMessage{ConvexServerMessage::Type::Ping, {}, {}, {}};
    if (*type == "FatalError") {
        auto error = string_member(msg, "error");
        if (!error) return std::move(error).take_error();
        return ConvexServerMessage{ConvexServerMessage::Type::FatalError, {}, {}, std::move(*error)};
    }
    if (*type == "TransitionChunk" && depth == 0) {
        auto chunk = string_member(msg, "chunk");
        if (!chunk) return std::move(chunk).take_error();
        auto id = string_member(msg, "transitionId");
        if (!id) return std::move(id).take_error();
        auto part = id_member(msg, "partNumber");
        if (!part) return std::move(part).take_error();
        auto total = id_member(msg, "totalParts");
        if (!total) return std::move(total).take_error();
        // The part is all that is kept of the frame.
        view.reset();
        // Part 0 starts a series afresh and drops what an unfinished one had gathered.
        if (*part == 0) chunks = TransitionChunks{*id, 0, {}};
        // Parts must carry the id of part 0 and count up by one: after parts 0 and 1 of 3, only
        // part 2 is taken. The test against the total also turns away a totalParts of 0.
        if (*id != chunks.id || *part != chunks.next_part || *part >= *total)
            return Error::msg(fmt::format("transition chunk {} of {} out of order", *part, *total));
        // Every part but an empty one adds a byte at least: more parts than
        // bytes allowed cannot make a transition that fits.
        if (*total > kConvexMessageBytes || chunk->size() > kConvexMessageBytes - chunks.text.size()) {
            // Frees the gathered text. Later parts of the same series then fail the order test,
            // since next_part is 0 again.
            chunks = TransitionChunks{};
            return Error::msg(fmt::format("transition larger than {} MiB", kConvexMessageBytes >> 20));
        }
        // The test above subtracts the gathered size from the bound, which cannot wrap because
        // each earlier append passed it too. With 10 MiB gathered, a part of 6 MiB is still
        // appended and one byte more is not.
        chunks.text += *chunk;
        chunks.next_part++;
        if (chunks.next_part < *total) return ConvexServerMessage{};
        std::string whole = std::move(chunks.text);
        // Cleared before decoding, so the next series starts from nothing whether or not this text
        // decodes.
        chunks = TransitionChunks{};
        auto decoded = decode_message(std::move(whole), chunks, depth + 1);
        // A chunk inside the joined text is not taken at depth 1 and comes back as Ignored; this
        // check makes it an error, and the recursion ends after one level.
        if (decoded && decoded->type != ConvexServerMessage::Type::Transition)
            return Error::msg("transition chunks did not hold a Transition");
        return decoded;
    }
    // An unknown message type gives the default message, which is Ignored, whereas an unknown
    // modification inside a Transition is an error.
    return ConvexServerMessage{};
}

}  // namespace

Result<ConvexServerMessage> decode_convex_server_message(std::string text, TransitionChunks& chunks) {
    return decode_message(std::move(text), chunks, 0);
}

std::string encode_convex_connect(std::string_view session_id, std::uint64_t connection_count,
                                  std::uint64_t client_ts_ms) {
    Json msg = Json::object();
    msg["type"] = "Connect";
    msg["sessionId"] = std::string(session_id);
    msg["connectionCount"] = connection_count;
    msg["lastCloseReason"] = nullptr;
    msg["clientTs"] = client_ts_ms;
    return json_compact(msg);
}

std::string encode_convex_add_query(std::uint64_t base_version, std::uint64_t query_id, std::string_view udf_path,
                                    const Json& args) {
    Json add = Json::object();
    add["type"] = "Add";
    add["queryId"] = query_id;
    add["udfPath"] = std::string(udf_path);
    // Wraps the object in a list of one: {"limit": 500} is sent as [{"limit": 500}].
    add["args"] = Json::array({args});
    Json msg = Json::object();
    msg["type"] = "ModifyQuerySet";
    msg["baseVersion"] = base_version;
    msg["newVersion"] = base_version + 1;
    msg["modifications"] = Json::array({add});
    return json_compact(msg);
}

}  // namespace velmora
