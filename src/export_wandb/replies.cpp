// Reading W&B's GraphQL replies into records. Every member may be missing
// or of another type: the readers take defaults or fail with a message,
// never crash.

#include "export_wandb/replies.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "secrets/secret_redaction.hpp"
#include "net/seen_tokens.hpp"
#include "basics/text.hpp"

namespace velmora {

namespace {

// A member of an object; none when missing or when `v` is no object.
JsonNode member(JsonNode v, std::string_view name) { return v.find(name); }

// Missing members count as null, as the replies' shape rules say.
bool null_or_none(JsonNode v) { return !v || v.is_null(); }

// The fallback replaces a missing or mistyped value, not an empty one: a state sent as "" stays ""
// and does not become "unknown".
std::string string_or(JsonNode v, std::string fallback) { return v.is_string() ? v.str() : std::move(fallback); }

// An empty string counts as not set, so a value that is present always has text in it.
std::optional<std::string> non_empty_string(JsonNode v) {
    if (!v.is_string()) return std::nullopt;
    std::string s = v.str();
    if (s.empty()) return std::nullopt;
    return s;
}

// Only whole numbers written without fraction or exponent, at least 0.
std::optional<std::uint64_t> non_negative_integer(JsonNode v) {
    // A count sent as the string "12" is refused too, not converted.
    if (v.is_number_unsigned()) return v.as_u64();
    return std::nullopt;
}

// The type is tested before the value is read. The string "true" and the number 1 both count as
// false.
bool is_true(JsonNode v) { return v.is_boolean() && v.as_bool(); }

// JSON that W&B sends as a string, kept as the text it sent; "{}" when it
// is no string or does not parse.
std::string json_text_member(JsonNode v) {
    if (!v.is_string()) return "{}";
    std::string text = v.str();
    // Parsing is only a test here and its result is dropped. Any valid JSON passes, so "[1]" or
    // "null" is kept as well: users of the text cannot assume an object.
    if (!is_json_text(text)) return "{}";
    return text;
}

// A row that is no object has no members, so it simply has no step.
std::optional<std::uint64_t> row_step(JsonNode row) { return non_negative_integer(member(row, "_step")); }

// The latest row's step: the rows are read in order and the last one with a
// step wins, which is the first met from the end.
std::optional<std::uint64_t> history_tail_step(JsonNode tail) {
    if (!tail.is_string()) return std::nullopt;
    auto rows = JsonView::parse(tail.str());
    if (!rows.ok() || !rows->root().is_array()) return std::nullopt;
    std::optional<std::uint64_t> step;
    for (JsonNode element : rows->root().elements()) {
        // A row may be an object or a string holding one, which needs a second parse. From the
        // string {"_step":5}, the object {"_step":7} and the string oops, the result is 7.
        if (element.is_string()) {
            auto row = JsonView::parse(element.str());
            // One unreadable row is passed over, so it does not cost the steps of the others.
            if (!row.ok()) continue;
            // The last step wins, not the largest: 7 followed by 5 gives 5. A row without a step
            // leaves the earlier one standing.
            if (auto s = row_step(row->root())) step = s;
        } else if (element.is_object()) {
            if (auto s = row_step(element)) step = s;
        }
    }
    return step;
}

// The comparison minds case, so the caller lowercases the name first and the suffixes must be
// given in lower case.
bool ends_with_any(std::string_view s, std::initializer_list<std::string_view> suffixes) {
    for (auto suf : suffixes)
        if (s.ends_with(suf)) return true;
    return false;
}

// The order of the tests decides mixed cases, and a folder counts as much as an extension.
// "media/audio/cover.png" is audio because audio is tried first, and "media/images/clip.mp4" is
// video because video is tried before image.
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

// Costs a copy of the text and a full parse, so a caller that needs the contents should parse once
// and keep the result.
bool is_json_text(std::string_view text) { return JsonView::parse(std::string(text)).ok(); }

// Cannot fail: a missing node still gives a run, with empty id and name, state "unknown", "{}" for
// config and summary, and media "absent".
WandbRun parse_wandb_run_node(JsonNode node) {
    WandbRun r;
    r.id = string_or(member(node, "id"), "");
    r.name = string_or(member(node, "name"), "");
    r.displayName = string_or(member(node, "displayName"), "");
    r.state = string_or(member(node, "state"), "unknown");
    r.createdAt = string_or(member(node, "createdAt"), "");
    // Unlike group, job type and notes below, an empty heartbeat string is kept as a set value.
    if (JsonNode hb = member(node, "heartbeatAt"); hb.is_string()) r.heartbeatAt = hb.str();
    r.group = non_empty_string(member(node, "group"));
    r.jobType = non_empty_string(member(node, "jobType"));
    r.notes = non_empty_string(member(node, "notes"));
    // Tags that are not strings are dropped; the rest keep their order and any duplicates.
    for (JsonNode t : member(node, "tags").elements())
        if (t.is_string()) r.tags.push_back(t.str());
    r.config = json_text_member(member(node, "config"));
    r.summary = json_text_member(member(node, "summaryMetrics"));
    r.historyLineCount = non_negative_integer(member(node, "historyLineCount")).value_or(0);
    r.history_tail_step = history_tail_step(member(node, "historyTail"));
    // Stays unset when missing, so an unknown count differs from zero. The history line count
    // above falls back to 0 and loses that difference.
    r.fileCount = non_negative_integer(member(node, "fileCount"));

    // The runs query asks for only the first 10 files of each run, so this is a sample, and the
    // media status below has to allow for files it did not see.
    const JsonNode files = member(node, "files");
    bool any_media = false;
    for (JsonNode e : member(files, "edges").elements()) {
        const std::string n = string_or(member(member(e, "node"), "name"), "");
        if (!n.starts_with("media/")) continue;
        any_media = true;
        std::string kind = media_kind(n);
        // Each kind is listed once, in the order first met.
        if (std::find(r.media_kinds.begin(), r.media_kinds.end(), kind) == r.media_kinds.end())
            r.media_kinds.push_back(std::move(kind));
    }
    // One media file settles it as "present". Ten other names with another page claimed prove
    // nothing, hence "unknown"; only a list with no further page claimed gives "absent".
    if (any_media)
        r.media_status = "present";
    else if (is_true(member(member(files, "pageInfo"), "hasNextPage")))
        r.media_status = "unknown";
    else
        r.media_status = "absent";
    return r;
}

// A missing project, run list or edge list all end in the same error, because a member of nothing
// is again nothing.
Result<WandbRunsPage> read_wandb_runs_page(JsonNode data, const std::optional<std::string>& sent_cursor) {
    const JsonNode runs = member(member(data, "project"), "runs");
    const JsonNode edges = member(runs, "edges");
    if (!edges.is_array()) return Error::msg("No edges in runs response");
    WandbRunsPage page;
    std::optional<std::string> last_cursor;
    for (JsonNode e : edges.elements()) {
        // Tested before adding, so a page of exactly the limit is accepted and one more edge fails
        // it.
        if (page.runs.size() == kMaxWandbRunsPerReply)
            return Error::msg(fmt::format("W&B Runs page held more than {} runs", kMaxWandbRunsPerReply));
        // An edge without a cursor does not erase an earlier one: "a", "b", "" leaves "b".
        if (auto c = non_empty_string(member(e, "cursor"))) last_cursor = std::move(c);
        page.runs.push_back(parse_wandb_run_node(member(e, "node")));
    }
    // An empty page that claims more leaves `next_cursor` unset and is no error here.
    if (is_true(member(member(runs, "pageInfo"), "hasNextPage")) && !page.runs.empty()) {
        // Another page is claimed: its cursor must lead somewhere new, or
        // the listing would ask for the same page for ever.
        if (!last_cursor) return Error::msg("W&B Runs pagination claimed another page without a cursor");
        if (last_cursor->size() > kMaxPageTokenBytes)
            return Error::msg(fmt::format("W&B Runs pagination gave a cursor longer than {} bytes", kMaxPageTokenBytes));
        if (sent_cursor && *last_cursor == *sent_cursor)
            return Error::msg(
                fmt::format("W&B Runs pagination repeated the cursor {}", quoted_outside_text(*last_cursor)));
        // Set only here, so a cursor handed on is non-empty, within the length limit and different
        // from the one sent.
        page.next_cursor = std::move(last_cursor);
    }
    return page;
}

// Either URL is enough; only a file with neither is refused, since there would be nothing to
// download from.
Result<WandbFile> parse_wandb_file_node(JsonNode node) {
    WandbFile f;
    f.name = string_or(member(node, "name"), "");
    f.url = string_or(member(node, "url"), "");
    f.directUrl = string_or(member(node, "directUrl"), "");
    // Zero means an empty file or an unknown size; the record does not tell them apart.
    f.sizeBytes = non_negative_integer(member(node, "sizeBytes")).value_or(0);
    if (f.url.empty() && f.directUrl.empty())
        return Error::msg(fmt::format("W&B file {} is missing both url and directUrl",
                                      f.name.empty() ? std::string("<unknown>") : f.name));
    return f;
}

Result<WandbFilesPage> read_wandb_files_page(JsonNode data) {
    const JsonNode run = member(member(data, "project"), "run");
    if (null_or_none(run)) return Error::msg("Run not found in files response");
    WandbFilesPage page;
    const JsonNode conn = member(run, "files");
    if (null_or_none(conn)) {
        // A count of 3 without a file list is a broken reply. A count of 0, or none at all, is
        // accepted as a run with no files.
        auto count = non_negative_integer(member(run, "fileCount"));
        if (count && *count > 0) return Error::msg("Missing files connection in files response");
        page.no_connection = true;
        return page;
    }
    const JsonNode edges = member(conn, "edges");
    if (!edges.is_array()) return Error::msg("No edges in files response");
    page.has_next = is_true(member(member(conn, "pageInfo"), "hasNextPage"));
    for (JsonNode e : edges.elements()) {
        if (page.files.size() == kMaxWandbFilesPerReply)
            return Error::msg(fmt::format("W&B RunFiles page held more than {} files", kMaxWandbFilesPerReply));
        // Overwritten by each edge, even with an empty string, so it is the last edge's cursor or
        // nothing. The listing loop refuses an empty one when more is claimed.
        page.cursor = string_or(member(e, "cursor"), "");
        auto f = parse_wandb_file_node(member(e, "node"));
        // One bad file fails the page, so the listing is never silently short.
        if (!f.ok()) return std::move(f).take_error();
        page.files.push_back(std::move(*f));
    }
    // On the last page the cursor goes unused, so its length does not matter.
    if (page.has_next && page.cursor.size() > kMaxPageTokenBytes)
        return Error::msg(fmt::format("W&B RunFiles pagination gave a cursor longer than {} bytes", kMaxPageTokenBytes));
    return page;
}

// A run without a file list simply lacks the file, but a list without edges is an error.
Result<std::optional<WandbFile>> read_wandb_file_lookup(JsonNode data, const std::string& name) {
    const JsonNode run = member(member(data, "project"), "run");
    if (null_or_none(run)) return Error::msg("Run not found in files response");
    const JsonNode conn = member(run, "files");
    if (null_or_none(conn)) return std::optional<WandbFile>();
    const JsonNode edges = member(conn, "edges");
    if (!edges.is_array()) return Error::msg("No edges in files response");
    for (JsonNode e : edges.elements()) {
        const JsonNode node = member(e, "node");
        const JsonNode n = member(node, "name");
        // The name is compared exactly before the node is parsed, so another file lacking its URLs
        // cannot fail this lookup.
        if (!n.is_string() || n.str() != name) continue;
        auto f = parse_wandb_file_node(node);
        if (!f.ok()) return std::move(f).take_error();
        return std::optional<WandbFile>(std::move(*f));
    }
    return std::optional<WandbFile>();
}

// Never fails: a missing level gives an empty list, entries that are not strings are skipped, and
// the rest keep the reply's order.
std::vector<std::string> read_parquet_history_urls(JsonNode data) {
    std::vector<std::string> urls;
    const JsonNode list = member(member(member(member(data, "project"), "run"), "parquetHistory"), "parquetUrls");
    for (JsonNode u : list.elements())
        if (u.is_string()) urls.push_back(u.str());
    return urls;
}

}  // namespace velmora
