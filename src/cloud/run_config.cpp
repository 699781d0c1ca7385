#include "cloud/run_config.hpp"

#include <fmt/format.h>

#include "logging/log.hpp"

namespace velmora {

namespace {

constexpr std::size_t kMaxObjectMembers = 1000;
constexpr std::size_t kMaxArrayElements = 8000;

bool key_allowed(std::string_view key) {
    for (unsigned char c : key)
        if (c < 0x20 || c >= 0x80) return false;
    return true;
}

// Writes `v` sanitised, as json_compact writes the sanitised tree: members
// in the tree's order (each name at its first place, the value of its last)
// and scalars in the library's number form. Only the members of the objects
// on the path down are held, at most kMaxObjectMembers each.
void write_sanitized(std::string& out, JsonNode v, bool& changed, const ConfigTopLevel* top) {
    if (v.is_array()) {
        std::size_t n = 0;
        for (JsonNode e : v.elements()) {
            (void)e;
            ++n;
        }
        if (n > kMaxArrayElements) {
            changed = true;
            append_json_string(out, fmt::format("[removed: array with {} elements]", n));
            return;
        }
        out += '[';
        bool first = true;
        for (JsonNode e : v.elements()) {
            if (!first) out += ',';
            first = false;
            write_sanitized(out, e, changed, nullptr);
        }
        out += ']';
        return;
    }
    if (v.is_object()) {
        std::vector<JsonNode::Member> members;
        std::function<bool(JsonNode)> keep;
        if (top != nullptr && top->keep) keep = [top](JsonNode name) { return top->keep(name.str()); };
        const std::size_t n = v.unique_members(kMaxObjectMembers, members, keep);
        if (n > kMaxObjectMembers) {
            changed = true;
            append_json_string(out, fmt::format("[removed: object with {} fields]", n));
            return;
        }
        out += '{';
        bool first = true;
        for (const JsonNode::Member& m : members) {
            const std::string name = m.name.str();
            if (!key_allowed(name)) {
                changed = true;
                continue;
            }
            if (!first) out += ',';
            first = false;
            append_json_string(out, name);
            out += ':';
            write_sanitized(out, top != nullptr && top->value ? top->value(m.value) : m.value, changed, nullptr);
        }
        out += '}';
        return;
    }
    out += v.dump(0);
}

}  // namespace

UploadConfig sanitize_config(JsonNode config, const ConfigTopLevel& top) {
    UploadConfig c;
    c.text.clear();
    write_sanitized(c.text, config, c.changed, &top);
    return c;
}

UploadConfig sanitize_config(const Json& config, const ConfigTopLevel& top) {
    auto view = JsonView::parse(json_compact(config));
    // The writer's text reads back unless the tree is nested deeper than any
    // text the reader takes: such a config goes up as an empty one.
    if (!view.ok()) return UploadConfig{"{}", true};
    return sanitize_config(view->root(), top);
}

void warn_if_config_sanitized(const std::string& run_id, const UploadConfig& config) {
    if (config.changed)
        log::warn(kCloudLog, "Run {}: config sanitized to fit Convex limits (oversized arrays/objects replaced)",
                  run_id);
}

namespace {

// The body up to its config: {"run_id":…,"config":
void append_body_start(std::string& body, std::string_view run_id) {
    body += "{\"run_id\":";
    append_json_string(body, run_id);
    body += ",\"config\":";
}

constexpr std::string_view kDefinitionsMember = ",\"metric_definitions\":";

constexpr std::size_t kBodyBufferBytes = std::size_t{64} << 10;

}  // namespace

boost::asio::awaitable<Status> post_run_config(IngestClient client, std::string run_id, Json config,
                                               std::optional<Json> metric_definitions) {
    const UploadConfig upload = sanitize_config(config);
    config = {};
    warn_if_config_sanitized(run_id, upload);
    std::string body;
    append_body_start(body, run_id);
    body += upload.text;
    if (metric_definitions) {
        body += kDefinitionsMember;
        body += json_compact(*metric_definitions);
        metric_definitions = {};
    }
    body += '}';
    co_return co_await post_json_text_with_retry_timed(std::move(client), "/ingest/config", std::move(body));
}

Result<RunConfigBody> RunConfigBody::start(std::string_view run_id, const UploadConfig& config) {
    auto file = TempFile::create();
    if (!file.ok()) return std::move(file).take_error();
    RunConfigBody body(std::move(*file), run_id, config.changed);
    append_body_start(body.pending_, run_id);
    if (Status s = body.append(config.text); !s.ok()) return std::move(s).take_error();
    if (Status s = body.append(kDefinitionsMember); !s.ok()) return std::move(s).take_error();
    return body;
}

Status RunConfigBody::append(std::string_view piece) {
    if (pending_.size() + piece.size() <= kBodyBufferBytes) {
        pending_ += piece;
        return ok_status();
    }
    if (Status s = flush(); !s.ok()) return s;
    // A long piece (a config, a definition naming a long step metric) goes
    // to the file without a copy.
    if (piece.size() >= kBodyBufferBytes) return file_.append(piece);
    pending_ += piece;
    return ok_status();
}

Status RunConfigBody::finish() {
    pending_ += '}';
    return flush();
}

Status RunConfigBody::flush() {
    Status s = file_.append(pending_);
    pending_.clear();
    return s;
}

boost::asio::awaitable<Status> post_run_config(IngestClient client, RunConfigBody body) {
    warn_if_config_sanitized(body.run_id(), UploadConfig{std::string(), body.config_changed()});
    co_return co_await post_json_file_with_retry_timed(std::move(client), "/ingest/config", body.fd(), body.size());
}

}  // namespace velmora
