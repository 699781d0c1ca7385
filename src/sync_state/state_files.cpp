/*
 * Reads, writes and removes the small JSON files that hold a run's state. The compact writers all
 * end in write_sidecar_atomically, which commits only once every part is appended. The readers go
 * through read_state_file_bytes, then a UTF-8 check, then parse_top_level, which bounds the
 * nesting before it parses. A missing file comes back as an empty optional, while one that is
 * there but cannot be read or parsed is an error; only the metadata reader turns both into an
 * empty object.
 */
#include "sync_state/state_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "cloud/stop_event.hpp"
#include "config/reporter_settings.hpp"
#include "files/atomic_file.hpp"
#include "json/json_parse.hpp"
#include "basics/text.hpp"
#include "basics/file_error.hpp"
#include "files/open_path.hpp"
#include "files/held_folder.hpp"

namespace velmora {

namespace fs = std::filesystem;

namespace {

// nlohmann's messages start with "[json.exception.parse_error.101] ".
std::string reader_message(const std::exception& e) {
    std::string_view what = e.what();
    if (!what.empty() && what.front() == '[') {
        auto close = what.find("] ");
        // Skips the bracketed tag and the space after it; a message without that ending is
        // returned whole.
        if (close != std::string_view::npos) what.remove_prefix(close + 2);
    }
    return std::string(what);
}

std::string kind_of(const Json& v) {
    // Scalars carry their value and containers only their kind: 5 gives "integer `5`", an array
    // gives "sequence".
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
        case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
        case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
        case Json::value_t::number_float: return fmt::format("floating point `{}`", format_json_float(v.get<double>()));
        case Json::value_t::string: return fmt::format("string {}", json_compact(v));
        case Json::value_t::array: return "sequence";
        default: return "map";
    }
}

// Nesting deeper than any value velmora stores (a run config the SDK sent,
// up to 1024 levels, a few levels down in its state file) is damage or
// malice, and every later use of such a value (a copy, a comparison, a
// write) recurses once per level, so the document is refused before it is
// parsed.
constexpr std::size_t kMaxStateJsonDepth = kMaxJsonNesting;

// Whether no array or object of `text` opens more than `limit` levels deep;
// brackets inside strings do not count.
bool nesting_within(std::string_view text, std::size_t limit) {
    // The count needs no valid JSON: unmatched closing brackets are ignored, so it cannot drop
    // below zero, and wrong pairing is left to the parser. With a limit of 2, `[[1],[2]]` passes
    // and `[[[` fails at its third bracket.
    std::size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (char c : text) {
        if (in_string) {
            // The character after a backslash is skipped whatever it is, so `\"` does not end the
            // string, while the quote after `\\` does.
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return false;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return true;
}

// Parses one document and lists the keys that repeat at the top level of
// an object document, in the order they first repeat (nested values keep
// the reader's own rule).
Result<Json> parse_top_level(std::string_view text, std::vector<std::string>* repeated) {
    // The scan is a plain loop over the text, so the depth is known before the parser builds a
    // value.
    if (!nesting_within(text, kMaxStateJsonDepth))
        return Error::msg(fmt::format("JSON nested too deeply (more than {} levels)", kMaxStateJsonDepth));
    std::unordered_set<std::string> seen;
    std::unordered_set<std::string> told;
    JsonParseEvents events;
    // Repeats can only be seen during the parse, as the finished object holds each key once.
    // Without a list to fill, no callback is set.
    if (repeated)
        events = [&](int depth, Json::parse_event_t event, const Json& parsed) {
            // Keys of the outermost object arrive at depth 1; those of nested objects, or of
            // objects inside a top-level array, come deeper and are skipped.
            if (event != Json::parse_event_t::key || depth != 1) return;
            const auto& key = parsed.get_ref<const std::string&>();
            // The first set spots a repeat and the second keeps it from being listed twice: `a`
            // given three times is listed once.
            if (!seen.insert(key).second && told.insert(key).second) repeated->push_back(key);
        };
    // Exceptions of the parser become an Error here, so callers only have a Result to check.
    try {
        return parse_capped_json(text, events);
    } catch (const std::exception& e) {
        return Error::msg(reader_message(e));
    }
}

std::string expected_struct(const Json& v, std::string_view name) {
    return fmt::format("invalid type: {}, expected struct {}", kind_of(v), name);
}

Status write_compact(const HeldFolder& folder, const fs::path& name, const Json& value) {
    return write_sidecar_atomically(folder, name, json_compact(value));
}

}  // namespace

Status write_sidecar_atomically(const HeldFolder& folder, const fs::path& name, std::string_view data) {
    // The braces pick the overload that takes a list; a plain `data` would call this same function
    // without end.
    return write_sidecar_atomically(folder, name, {data});
}

Status write_sidecar_atomically(const HeldFolder& folder, const fs::path& name,
                                std::initializer_list<std::string_view> parts) {
    std::string text = name.filename().string();
    // Only the last part of the name is checked. A name ending in a slash has an empty last part
    // and is refused as well.
    if (text.empty() || text == ".." || text == "." || !is_valid_utf8(text))
        return Error::msg(fmt::format("Invalid sidecar path: {}", (folder / name).string()));
    auto writer = AtomicFileWriter::open(folder, name, kRunFileOptions);
    if (!writer) return writer.error();
    // A failed append returns before the commit, so text that is only partly written is not
    // committed.
    for (std::string_view part : parts)
        if (auto written = writer->append(part); !written) return written;
    // The cleanup below runs only after the commit has succeeded, and its result is dropped, so it
    // cannot turn a finished write into an error.
    if (auto committed = writer->commit(); !committed) return committed;
    // The fixed-name temporary file of an earlier version, killed mid-write,
    // would otherwise stay beside the run forever.
    (void)folder.remove(atomic_temp_path(name));
    return ok_status();
}

Status remove_state_file(const HeldFolder& folder, const fs::path& name) {
    // A write of the file that a killed process left half done goes too: it
    // would otherwise stay beside the run forever.
    (void)folder.remove(atomic_temp_path(name));
    // A file already gone counts as removed, so a repeated call succeeds.
    if (Status removed = folder.remove(name); !removed && removed.error().os_code() != ENOENT)
        return file_error(removed.error(), "remove", (folder / name).string());
    return ok_status();
}

Status write_json_state_file(const HeldFolder& folder, const fs::path& name, const Json& value) {
    return write_compact(folder, name, value);
}

Status write_pending_finish_file(const HeldFolder& folder, const fs::path& name, const Json& event) {
    // The event is wrapped as text, which spares a copy into a second object. The key must stay
    // `stop`, which read_pending_finish_file looks for first.
    std::string out = "{\"stop\":";
    out += json_compact(event);
    out += '}';
    return write_sidecar_atomically(folder, name, out);
}

Status write_run_config_state(const HeldFolder& folder, const fs::path& name, const PersistedRunConfigState& state) {
    std::string out = "{\"config\":";
    out += json_compact(state.config);
    out += ",\"metric_definitions\":";
    // The key is written even when there are no definitions; parse_run_config_state reads the null
    // back as none.
    out += state.metric_definitions ? json_compact(*state.metric_definitions) : "null";
    out += '}';
    return write_sidecar_atomically(folder, name, out);
}

Status write_pending_histogram_replay(const HeldFolder& folder, const fs::path& name,
                                      const PendingHistogramReplay& r) {
    Json doc = Json::object();
    doc["run_id"] = r.run_id;
    doc["histograms_tsv"] = r.histograms_tsv;
    doc["snapshot"] = r.snapshot;
    doc["generation"] = r.generation;
    // These last two keys are written only when set. An absent `batch_limits` means none were
    // recorded, which the parser keeps apart from a record it cannot read.
    if (r.batch_limits) doc["batch_limits"] = batch_limits_json(*r.batch_limits);
    if (r.wal_truncated) doc["wal_truncated"] = true;
    return write_compact(folder, name, doc);
}

namespace {

// The folder `relative` lies in, when a file is there: none when it is not
// (as a stat by name would tell, a dangling link being none).
Result<std::optional<HeldFolder>> folder_holding(const HeldFolder& folder, const fs::path& relative,
                                                 const char* operation) {
    auto below = folder.open_folder(relative.parent_path());
    if (!below) {
        // No folder means no file in it, which is an answer and not a failure; other errors are
        // reported under the caller's operation.
        if (const auto code = below.error().os_code(); code && *code == ENOENT) return std::optional<HeldFolder>();
        return file_error(below.error(), operation, (folder / relative).string());
    }
    if (!below->stat(relative.filename(), Open::LastLinkFollowed)) return std::optional<HeldFolder>();
    return std::optional<HeldFolder>(std::move(*below));
}

}  // namespace

Result<bool> state_file_exists(const HeldFolder& folder, const fs::path& relative) {
    auto holding = folder_holding(folder, relative, "open");
    if (!holding) return holding.error();
    // The file's mode is not looked at, so true does not promise that a read will accept the file.
    return holding->has_value();
}

Result<std::optional<std::string>> read_state_file_bytes(const HeldFolder& folder, const fs::path& relative,
                                                         Open rule) {
    const fs::path path = folder / relative;
    // Opened at once, one walk: only where it is refused is it looked at
    // again, a dangling link counting as nothing there.
    // One an older release left open to others is set back as it is read.
    auto read =
        read_and_close(folder.open_file(relative, Open::Read | Open::RegularOnly | Open::OwnerWritesOnly | rule));
    if (!read) {
        if (const auto code = read.error().os_code(); code && *code == ENOENT) return std::optional<std::string>();
        // An error that is not the system's is a refusal by the open's rules, which a dangling
        // link can also cause. The second look tells the two apart: nothing behind the name gives
        // none, otherwise the refusal stands.
        if (!read.error().is_os())
            if (auto there = folder_holding(folder, relative, "read"); there && !*there)
                return std::optional<std::string>();
        return file_error(read.error(), "read", path.string());
    }
    // An empty file comes back as an empty string, distinct from the none of a missing file.
    return std::optional<std::string>(std::move(*read));
}

Result<std::optional<std::string>> read_state_file_text(const HeldFolder& folder, const fs::path& relative,
                                                        Open rule) {
    auto text = read_state_file_bytes(folder, relative, rule);
    // An error, a missing file and valid text all pass through unchanged; only invalid UTF-8 makes
    // a new error.
    if (!text || !*text || is_valid_utf8(**text)) return text;
    return Error::msg(fmt::format("{}: stream did not contain valid UTF-8", (folder / relative).string()));
}

// Repeated top-level keys are not reported here, unlike in the parsers that pass a list.
Result<Json> parse_state_json(std::string_view text) { return parse_top_level(text, nullptr); }

Result<PersistedRunConfigState> parse_run_config_state(std::string_view text) {
    std::vector<std::string> dup;
    auto doc = parse_top_level(text, &dup);
    if (!doc) return doc.error();
    if (!doc->is_object()) return Error::msg(expected_struct(*doc, "PersistedRunConfigState"));
    // A repeat of any top-level key is refused, even of one that is not read here, and the error
    // names the one that repeated first.
    if (!dup.empty()) return Error::msg(fmt::format("duplicate field `{}`", dup.front()));
    if (!doc->contains("config")) return Error::msg("missing field `config`");
    PersistedRunConfigState state;
    state.config = (*doc)["config"];
    // Absent and null both mean no definitions.
    if (doc->contains("metric_definitions") && !(*doc)["metric_definitions"].is_null())
        state.metric_definitions = (*doc)["metric_definitions"];
    return state;
}

Result<std::optional<Json>> read_pending_finish_file(const HeldFolder& folder, const fs::path& name) {
    const fs::path path = folder / name;
    auto text = read_state_file_text(folder, name);
    if (!text) return text.error();
    if (!*text) return std::optional<Json>();
    auto fail = [&](const std::string& why) {
        return Error::msg(fmt::format("Failed to parse pending finish {}: {}", path.string(), why));
    };
    std::vector<std::string> repeated;
    auto doc = parse_top_level(**text, &repeated);
    if (!doc) return fail(doc.error().display());
    // Each form reads one key; the others are ignored, repeated or not. The
    // key a form reads must not repeat.
    auto once = [&](const char* key) {
        // A repeated key counts as absent, so the next form gets its turn: an object with `stop`
        // twice and one string `status` is read by its status.
        return doc->contains(key) && std::find(repeated.begin(), repeated.end(), key) == repeated.end();
    };
    if (doc->is_object()) {
        // The event is taken as it stands, whatever its JSON type; its shape is not checked here.
        if (once("stop")) return std::optional<Json>((*doc)["stop"]);
        if (once("status") && (*doc)["status"].is_string())
            return std::optional<Json>(
                legacy_status_to_stop_event((*doc)["status"].get_ref<const std::string&>()));
    }
    if (doc->is_string())
        return std::optional<Json>(legacy_status_to_stop_event(doc->get_ref<const std::string&>()));
    return fail("data did not match any variant of untagged enum PendingFinishFile");
}

Result<std::optional<Json>> read_pending_snapshot(const HeldFolder& folder, const fs::path& name) {
    const fs::path path = folder / name;
    auto text = read_state_file_text(folder, name);
    if (!text) return text.error();
    if (!*text) return std::optional<Json>();
    // Any JSON value is accepted, so the result need not be an object.
    auto doc = parse_state_json(**text);
    if (!doc)
        return Error::msg(fmt::format("Failed to parse pending snapshot {}: {}", path.string(),
                                      doc.error().display()));
    return std::optional<Json>(std::move(*doc));
}

namespace {

// Four unsigned numbers, or none.
std::optional<BatchLimits> recorded_batch_limits(const Json& recorded) {
    if (!recorded.is_object()) return std::nullopt;
    BatchLimits limits;
    for (auto [key, field] : {std::pair{"rows", &BatchLimits::max_batch_rows},
                              std::pair{"bytes", &BatchLimits::max_batch_bytes},
                              std::pair{"histogram_points", &BatchLimits::max_histogram_points},
                              std::pair{"histogram_bytes", &BatchLimits::max_histogram_bytes}}) {
        auto it = recorded.find(key);
        // All or nothing: one key that is missing, negative or fractional voids the whole record,
        // so recorded and default limits are not mixed. Other keys are ignored.
        if (it == recorded.end() || !it->is_number_unsigned()) return std::nullopt;
        limits.*field = it->get<std::uint64_t>();
    }
    return limits;
}

// Only the histogram limits cut a replay: the defaults, whatever this
// process's own settings say.
BatchLimits unreadable_batch_limits() {
    BatchLimits limits;
    // The row and byte limits keep their initial values, as replay_cut_limits does not read them
    // from a record.
    limits.max_histogram_points = kDefaultMaxHistogramPoints;
    limits.max_histogram_bytes = kDefaultMaxHistogramBytes;
    return limits;
}

}  // namespace

Result<PendingHistogramReplay> parse_pending_histogram_replay(std::string_view text) {
    std::vector<std::string> dup;
    auto doc = parse_top_level(text, &dup);
    if (!doc) return doc.error();
    if (!doc->is_object()) return Error::msg(expected_struct(*doc, "PendingHistogramReplay"));
    if (!dup.empty()) return Error::msg(fmt::format("duplicate field `{}`", dup.front()));
    PendingHistogramReplay r;
    // Presence is checked for all three keys before any type, so a missing key is reported ahead
    // of a mistyped one. `snapshot` may hold any JSON value, null included.
    for (const char* key : {"run_id", "histograms_tsv", "snapshot"})
        if (!doc->contains(key)) return Error::msg(fmt::format("missing field `{}`", key));
    for (const char* key : {"run_id", "histograms_tsv"}) {
        const Json& v = (*doc)[key];
        if (!v.is_string()) return Error::msg(fmt::format("invalid type: {}, expected a string", kind_of(v)));
    }
    r.run_id = (*doc)["run_id"].get<std::string>();
    r.histograms_tsv = (*doc)["histograms_tsv"].get<std::string>();
    r.snapshot = (*doc)["snapshot"];
    if (doc->contains("generation")) {
        const Json& g = (*doc)["generation"];
        // The value must fit 32 bits: 4294967295 is taken, 4294967296 and -1 are an invalid value,
        // and 1.5 or a string is an invalid type. Without the key the field keeps its initial
        // value.
        if (g.is_number_unsigned() && g.get<std::uint64_t>() <= 0xffffffffu)
            r.generation = std::uint32_t(g.get<std::uint64_t>());
        else if (g.is_number_integer() || g.is_number_unsigned())
            return Error::msg(fmt::format("invalid value: {}, expected u32", kind_of(g)));
        else
            return Error::msg(fmt::format("invalid type: {}, expected u32", kind_of(g)));
    }
    if (doc->contains("batch_limits")) {
        r.batch_limits = recorded_batch_limits((*doc)["batch_limits"]);
        // Limits that cannot be read do not fail the parse, as the histograms and snapshot beside
        // them are still usable. The defaults are put in, and the flag tells them from limits that
        // were really recorded.
        if (!r.batch_limits) {
            r.batch_limits = unreadable_batch_limits();
            r.batch_limits_unreadable = true;
        }
    }
    if (doc->contains("wal_truncated")) {
        const Json& t = (*doc)["wal_truncated"];
        if (!t.is_boolean()) return Error::msg(fmt::format("invalid type: {}, expected a boolean", kind_of(t)));
        r.wal_truncated = t.get<bool>();
    }
    return r;
}

Json batch_limits_json(const BatchLimits& limits) {
    // These four keys must match those in recorded_batch_limits, which rejects the record if one
    // is missing.
    Json out = Json::object();
    out["rows"] = limits.max_batch_rows;
    out["bytes"] = limits.max_batch_bytes;
    out["histogram_points"] = limits.max_histogram_points;
    out["histogram_bytes"] = limits.max_histogram_bytes;
    return out;
}

BatchLimits replay_cut_limits(const std::optional<BatchLimits>& recorded, const BatchLimits& own) {
    BatchLimits out = own;
    // Recorded histogram limits win over this process's own, so a changed setting does not move
    // the cuts: 100 points recorded against 500 of its own gives 100. Rows and bytes stay its own.
    if (recorded) {
        out.max_histogram_points = recorded->max_histogram_points;
        out.max_histogram_bytes = recorded->max_histogram_bytes;
    }
    return out;
}

Result<std::optional<PendingHistogramReplay>> read_pending_histogram_replay(const HeldFolder& folder,
                                                                           const fs::path& name) {
    const fs::path path = folder / name;
    auto text = read_state_file_text(folder, name);
    if (!text) return text.error();
    // None means no file and so no replay pending; a damaged file is an error that names its path.
    if (!*text) return std::optional<PendingHistogramReplay>();
    auto parsed = parse_pending_histogram_replay(**text);
    if (!parsed)
        return Error::msg(fmt::format("Failed to parse pending histogram replay {}: {}", path.string(),
                                      parsed.error().display()));
    return std::optional<PendingHistogramReplay>(std::move(*parsed));
}

Json legacy_status_to_stop_event(std::string_view status) {
    Json event = Json::object();
    event["kind"] = "finish";
    // The status carries no time of its own, so the event gets the time of this call, and reading
    // the same file twice can give two different times.
    event["at"] = unix_now_ms();
    Json payload = Json::object();
    payload["status"] = std::string(status);
    payload["userPayload"] = nullptr;
    event["payload"] = std::move(payload);
    return event;
}

Json read_metadata_object_or_empty(const HeldFolder& run_dir) {
    auto text = read_state_file_text(run_dir, kMetadataFile);
    // A file that is missing, unreadable, not JSON or not an object gives the same empty object,
    // so a caller cannot tell these cases apart.
    if (!text || !*text) return Json::object();
    auto doc = parse_state_json(**text);
    if (!doc || !doc->is_object()) return Json::object();
    return std::move(*doc);
}

Status write_metadata_file(const HeldFolder& run_dir, const Json& metadata) {
    // Written indented and straight through the atomic writer: the name is a constant, so the
    // sidecar name check is not needed.
    return write_file_atomically(run_dir, kMetadataFile, json_pretty(metadata), kRunFileOptions);
}

}  // namespace velmora
