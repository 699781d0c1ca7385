// Reading W&B's GraphQL replies into records. Every member may be missing
// or of another type: the readers take defaults or fail with a message,
// never crash.

#include "export_wandb/replies.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/json_read.hpp"
#include "common/secret_redaction.hpp"
#include "common/seen_tokens.hpp"
#include "common/text.hpp"

namespace velmora {

namespace {

const Json kNull = nullptr;

// A member of an object; null when missing or when `v` is no object.
const Json& member(const Json& v, const char* name) {
    if (!v.is_object()) return kNull;
    auto it = v.find(name);
    return it == v.end() ? kNull : *it;
}

std::string string_or(const Json& v, std::string fallback) {
    return v.is_string() ? v.get<std::string>() : std::move(fallback);
}

std::optional<std::string> non_empty_string(const Json& v) {
    if (v.is_string() && !v.get_ref<const std::string&>().empty()) return v.get<std::string>();
    return std::nullopt;
}

// Only whole numbers written without fraction or exponent, at least 0.
std::optional<std::uint64_t> non_negative_integer(const Json& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    return std::nullopt;
}

bool is_true(const Json& v) { return v.is_boolean() && v.get<bool>(); }

// JSON that W&B sends as a string; {} when it is no string or does not parse.
Json json_text_member(const Json& v) {
    auto parsed = parse_json(v.is_string() ? v.get_ref<const std::string&>() : std::string("{}"));
    return parsed.ok() ? std::move(*parsed) : Json::object();
}

std::optional<std::uint64_t> history_tail_step(const Json& tail) {
    if (!tail.is_string() || tail.get_ref<const std::string&>().empty()) return std::nullopt;
    auto rows = parse_json(tail.get_ref<const std::string&>());
    if (!rows.ok() || !rows->is_array()) return std::nullopt;
    for (auto it = rows->rbegin(); it != rows->rend(); ++it) {
        Json row;
        if (it->is_string()) {
            auto parsed = parse_json(it->get_ref<const std::string&>());
            if (!parsed.ok()) continue;
            row = std::move(*parsed);
        } else if (it->is_object()) {
            row = *it;
        } else {
            continue;
        }
        if (auto step = non_negative_integer(member(row, "_step"))) return step;
    }
    return std::nullopt;
}

bool ends_with_any(std::string_view s, std::initializer_list<std::string_view> suffixes) {
    for (auto suf : suffixes)
        if (s.ends_with(suf)) return true;
    return false;
}

std::string media_kind(std::string_view name) {
    const std::string n = ascii_lowercase(name);
    auto has = [&](std::string_view part) { return n.find(part) != std::string::npos; };
    if (has("/audio/") || ends_with_any(n, {".wav", ".mp3", ".flac", ".ogg"})) return "audio";
    if (has("/video/") || ends_with_any(n, {".mp4", ".mov", ".webm", ".mkv", ".avi", ".m4v"})) return "video";
    if (has("/images/") || has("/image/") ||
        ends_with_any(n, {".png", ".jpg", ".jpeg", ".gif", ".bmp", ".webp", ".svg"}))
        return "image";
    return "unknown";
}

}  // namespace

WandbRun parse_wandb_run_node(const Json& node) {
    WandbRun r;
    r.id = string_or(member(node, "id"), "");
    r.name = string_or(member(node, "name"), "");
    r.displayName = string_or(member(node, "displayName"), "");
    r.state = string_or(member(node, "state"), "unknown");
    r.createdAt = string_or(member(node, "createdAt"), "");
    if (const Json& hb = member(node, "heartbeatAt"); hb.is_string()) r.heartbeatAt = hb.get<std::string>();
    r.group = non_empty_string(member(node, "group"));
    r.jobType = non_empty_string(member(node, "jobType"));
    r.notes = non_empty_string(member(node, "notes"));
    if (const Json& tags = member(node, "tags"); tags.is_array()) {
        for (const auto& t : tags)
            if (t.is_string()) r.tags.push_back(t.get<std::string>());
    }
    r.config = json_text_member(member(node, "config"));
    r.summary = json_text_member(member(node, "summaryMetrics"));
    r.historyLineCount = non_negative_integer(member(node, "historyLineCount")).value_or(0);
    r.history_tail_step = history_tail_step(member(node, "historyTail"));
    r.fileCount = non_negative_integer(member(node, "fileCount"));

    const Json& files = member(node, "files");
    std::vector<std::string> names;
    if (const Json& edges = member(files, "edges"); edges.is_array()) {
        for (const auto& e : edges)
            if (auto n = non_empty_string(member(member(e, "node"), "name"))) names.push_back(std::move(*n));
    }
    bool any_media = false;
    for (const auto& n : names) {
        if (!n.starts_with("media/")) continue;
        any_media = true;
        std::string kind = media_kind(n);
        if (std::find(r.media_kinds.begin(), r.media_kinds.end(), kind) == r.media_kinds.end())
            r.media_kinds.push_back(std::move(kind));
    }
    if (any_media)
        r.media_status = "present";
    else if (is_true(member(member(files, "pageInfo"), "hasNextPage")))
        r.media_status = "unknown";
    else
        r.media_status = "absent";
    return r;
}

Result<WandbRunsPage> read_wandb_runs_page(const Json& data, const std::optional<std::string>& sent_cursor) {
    const Json& runs = member(member(data, "project"), "runs");
    const Json& edges = member(runs, "edges");
    if (!edges.is_array()) return Error::msg("No edges in runs response");
    WandbRunsPage page;
    std::optional<std::string> last_cursor;
    for (const auto& e : edges) {
        if (auto c = non_empty_string(member(e, "cursor"))) last_cursor = std::move(c);
        page.runs.push_back(parse_wandb_run_node(member(e, "node")));
    }
    if (is_true(member(member(runs, "pageInfo"), "hasNextPage")) && !page.runs.empty()) {
        // Another page is claimed: its cursor must lead somewhere new, or
        // the listing would ask for the same page for ever.
        if (!last_cursor) return Error::msg("W&B Runs pagination claimed another page without a cursor");
        if (last_cursor->size() > kMaxPageTokenBytes)
            return Error::msg(fmt::format("W&B Runs pagination gave a cursor longer than {} bytes", kMaxPageTokenBytes));
        if (sent_cursor && *last_cursor == *sent_cursor)
            return Error::msg(
                fmt::format("W&B Runs pagination repeated the cursor {}", quoted_outside_text(*last_cursor)));
        page.next_cursor = std::move(last_cursor);
    }
    return page;
}

Result<WandbFile> parse_wandb_file_node(const Json& node) {
    WandbFile f;
    f.name = string_or(member(node, "name"), "");
    f.url = string_or(member(node, "url"), "");
    f.directUrl = string_or(member(node, "directUrl"), "");
    f.sizeBytes = non_negative_integer(member(node, "sizeBytes")).value_or(0);
    if (f.url.empty() && f.directUrl.empty())
        return Error::msg(fmt::format("W&B file {} is missing both url and directUrl",
                                      f.name.empty() ? std::string("<unknown>") : f.name));
    return f;
}

Result<WandbFilesPage> read_wandb_files_page(const Json& data) {
    const Json& run = member(member(data, "project"), "run");
    if (run.is_null()) return Error::msg("Run not found in files response");
    WandbFilesPage page;
    const Json& conn = member(run, "files");
    if (conn.is_null()) {
        auto count = non_negative_integer(member(run, "fileCount"));
        if (count && *count > 0) return Error::msg("Missing files connection in files response");
        page.no_connection = true;
        return page;
    }
    const Json& edges = member(conn, "edges");
    if (!edges.is_array()) return Error::msg("No edges in files response");
    page.has_next = is_true(member(member(conn, "pageInfo"), "hasNextPage"));
    for (const auto& e : edges) {
        page.cursor = string_or(member(e, "cursor"), "");
        auto f = parse_wandb_file_node(member(e, "node"));
        if (!f.ok()) return std::move(f).take_error();
        page.files.push_back(std::move(*f));
    }
    if (page.has_next && page.cursor.size() > kMaxPageTokenBytes)
        return Error::msg(fmt::format("W&B RunFiles pagination gave a cursor longer than {} bytes", kMaxPageTokenBytes));
    return page;
}

Result<std::optional<WandbFile>> read_wandb_file_lookup(const Json& data, const std::string& name) {
    const Json& run = member(member(data, "project"), "run");
    if (run.is_null()) return Error::msg("Run not found in files response");
    const Json& conn = member(run, "files");
    if (conn.is_null()) return std::optional<WandbFile>();
    const Json& edges = member(conn, "edges");
    if (!edges.is_array()) return Error::msg("No edges in files response");
    for (const auto& e : edges) {
        const Json& node = member(e, "node");
        const Json& n = member(node, "name");
        if (!n.is_string() || n.get_ref<const std::string&>() != name) continue;
        auto f = parse_wandb_file_node(node);
        if (!f.ok()) return std::move(f).take_error();
        return std::optional<WandbFile>(std::move(*f));
    }
    return std::optional<WandbFile>();
}

std::vector<std::string> read_parquet_history_urls(const Json& data) {
    std::vector<std::string> urls;
    const Json& list = member(member(member(member(data, "project"), "run"), "parquetHistory"), "parquetUrls");
    if (list.is_array()) {
        for (const auto& u : list)
            if (u.is_string()) urls.push_back(u.get<std::string>());
    }
    return urls;
}

}  // namespace velmora
