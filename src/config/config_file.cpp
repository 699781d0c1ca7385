/*
 * Reads configuration text into two typed views and writes one of them back as TOML. Each
 * deserialize function parses the text, describes its reporter keys as a list of Field setters and
 * hands them to read_document, which takes hosts and reporter through read_record and read_field.
 * The first wrong value ends the walk with an error naming its place, and no partial configuration
 * is returned. serialize_stored_config writes the stored view, choosing the plainest quoting each
 * text allows, while find_host_api_key goes past the views to fetch a single key.
 */
#include "config/config_file.hpp"

#include <algorithm>
#include <functional>
#include <vector>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "net/url.hpp"
#include "basics/visible_text.hpp"
#include "config/environment.hpp"

namespace velmora {

namespace {

// One listed key of a table: its name, its TOML type and where a read value
// goes. The order of a view's fields is also the order of its array form.
struct Field {
    const char* key;
    bool is_integer;  // else a string
    // Just the setter that matches is_integer is called, so the other one may be null; a null one
    // that was called would throw.
    std::function<void(std::uint64_t)> set_number;
    std::function<void(std::string)> set_text;
};

Status read_field(const toml::node& node, const Field& field, std::string_view where) {
    if (field.is_integer) {
        // The node must already be an integer: a float such as 30.0 or a quoted "30" gives null
        // and is refused, not converted.
        const auto* integer = node.as_integer();
        if (integer == nullptr) {
            return Error::msg(fmt::format("{}.{}: expected a non-negative integer", where, field.key));
        }
        const std::int64_t value = integer->get();
        // This must come before the cast, which would turn -1 into 18446744073709551615. Zero is
        // accepted.
        if (value < 0) {
            return Error::msg(fmt::format("{}.{}: expected a non-negative integer, found {}", where,
                                          field.key, value));
        }
        field.set_number(static_cast<std::uint64_t>(value));
        return ok_status();
    }
    const auto* text = node.as_string();
    if (text == nullptr) {
        return Error::msg(fmt::format("{}.{}: expected a string", where, field.key));
    }
    field.set_text(text->get());
    return ok_status();
}

// A table (with a header or inline) or the array form: every field present,
// in order; elements beyond the fields are ignored.
Status read_record(const toml::node& node, const std::vector<Field>& fields, std::string_view where,
                   bool require_all) {
    if (const auto* table = node.as_table()) {
        // The walk goes over the listed fields, not over the table, so keys the view does not know
        // are passed by without an error.
        for (const Field& field : fields) {
            const toml::node* value = table->get(field.key);
            if (value == nullptr) {
                if (require_all) return Error::msg(fmt::format("{}: missing {}", where, field.key));
                continue;
            }
            if (auto st = read_field(*value, field, where); !st) return st;
        }
        return ok_status();
    }
    if (const auto* array = node.as_array()) {
        // Positions stand in for names here, so no field can be left out, whatever require_all
        // says: a reporter view with seven fields needs at least seven elements.
        if (array->size() < fields.size()) {
            return Error::msg(fmt::format("{}: array form needs {} elements, found {}", where,
                                          fields.size(), array->size()));
        }
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (auto st = read_field(*array->get(i), fields[i], where); !st) return st;
        }
        return ok_status();
    }
    return Error::msg(fmt::format("{}: expected a table", where));
}

// Text of the file as a message shows it: anyone may have written the file,
// so it goes through visible_text, and a host written as a URL loses its
// user and password. The parser quotes keys in its messages, so each quoted
// piece is redacted on its own.
std::string shown_file_text(std::string_view text) {
    std::string out;
    for (std::size_t start = 0;;) {
        // Without a further quote find_first_of gives npos, which min turns into the text's end,
        // so the last piece is handled like the others and then ends the loop.
        const std::size_t end = std::min(text.find_first_of("'\"", start), text.size());
        const std::string_view piece = text.substr(start, end - start);
        const std::size_t at = piece.find('@');
        out += at != std::string_view::npos && at > 0 ? redact_url_credentials(piece) : std::string(piece);
        if (end == text.size()) break;
        out += text[end];
        start = end + 1;
    }
    return visible_text(out);
}

Result<toml::table> parse_document(std::string_view text) {
    // The parser reports bad text by throwing; catching it here turns that into an ordinary error
    // for the callers.
    try {
        return toml::parse(text);
    } catch (const toml::parse_error& e) {
        return Error::msg(
            fmt::format("TOML error at line {}: {}", e.source().begin.line, shown_file_text(e.description())));
    }
}

// The shared walk of both views: `hosts` must be a table of host entries,
// `reporter` a table or its array form; every other top-level key is skipped.
template <class Entry, class Reporter>
Status read_document(const toml::table& doc, std::unordered_map<std::string, Entry>& hosts,
                     std::optional<Reporter>& reporter,
                     const std::function<std::vector<Field>(Reporter&)>& reporter_fields) {
    if (const toml::node* node = doc.get("hosts")) {
        const auto* table = node->as_table();
        if (table == nullptr) return Error::msg("hosts: expected a table");
        for (const auto& [key, value] : *table) {
            Entry entry;
            // The setter refers to this round's entry, so the list is built anew for each host,
            // and entry is moved into the map only after read_record is done with it.
            const std::vector<Field> fields{
                {"api_key", false, nullptr, [&](std::string s) { entry.api_key = std::move(s); }}};
            const std::string where = fmt::format("hosts.\"{}\"", shown_file_text(key.str()));
            // A host entry must have its api_key, in table form or as a one-element array; for the
            // reporter below, each key of the table form is optional.
            if (auto st = read_record(value, fields, where, true); !st) return st;
            hosts.emplace(std::string(key.str()), std::move(entry));
        }
    }
    if (const toml::node* node = doc.get("reporter")) {
        Reporter r;
        // The setters write straight into r, which therefore has to stay in place until the record
        // is read. The caller's optional is set only on success, and stays empty when the file has
        // no reporter.
        if (auto st = read_record(*node, reporter_fields(r), "reporter", false); !st) return st;
        reporter = std::move(r);
    }
    return ok_status();
}

template <class T>
std::function<void(std::uint64_t)> set_u64(std::optional<T>& slot) {
    // The slot is captured by reference, so the record that owns it must outlive the returned
    // function.
    return [&slot](std::uint64_t v) { slot = v; };
}

std::function<void(std::string)> set_str(std::optional<std::string>& slot) {
    return [&slot](std::string v) { slot = std::move(v); };
}

// The parameter is unsigned so that UTF-8 bytes from 0x80 up are not taken for controls; as
// negative signed values they would fall below 0x20.
bool is_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

bool is_bare_key(std::string_view key) {
    // TOML allows an empty key only in quotes.
    if (key.empty()) return false;
    for (unsigned char c : key) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

std::string escaped_basic_string(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            default:
                if (is_control(c)) {
                    out += fmt::format("\\u{:04X}", c);
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return out;
}

// Plain double quotes when nothing needs escaping, single quotes when only a
// backslash or double quote would, escapes as the last resort.
std::string quoted_string(std::string_view text) {
    bool has_control = false, has_backslash_or_dquote = false, has_squote = false;
    for (unsigned char c : text) {
        has_control |= is_control(c);
        has_backslash_or_dquote |= (c == '\\' || c == '"');
        has_squote |= (c == '\'');
    }
    // A single quote does no harm inside double quotes, so it's becomes "it's".
    if (!has_control && !has_backslash_or_dquote) return fmt::format("\"{}\"", text);
    // Nothing is escaped between single quotes, so a\b can stand there as it is, but a text with
    // its own single quote cannot. One holding both kinds of quote goes on to the escaped form, as
    // does any with a tab or line break.
    if (!has_control && !has_squote) return fmt::format("'{}'", text);
    return escaped_basic_string(text);
}

// A dot is not allowed in a bare key, so "app.velmora.dev" comes out quoted; unquoted,
// [hosts.app.velmora.dev] would mean three nested tables instead of one host.
std::string key_text(std::string_view key) { return is_bare_key(key) ? std::string(key) : quoted_string(key); }

}  // namespace

Result<FileConfig> deserialize_file_config(std::string_view text) {
    auto doc = parse_document(text);
    if (!doc) return std::move(doc).take_error();
    FileConfig config;
    // The type is spelled out because read_document deduces Reporter from this argument too, which
    // a bare lambda would not allow. In the array form mode comes last, after the six numbers.
    std::function<std::vector<Field>(FileReporter&)> fields = [](FileReporter& r) {
        return std::vector<Field>{
            {"flush_interval_secs", true, set_u64(r.flush_interval_secs), nullptr},
            {"snapshot_interval_secs", true, set_u64(r.snapshot_interval_secs), nullptr},
            {"max_batch_rows", true, set_u64(r.max_batch_rows), nullptr},
            {"max_batch_bytes", true, set_u64(r.max_batch_bytes), nullptr},
            {"max_histogram_points", true, set_u64(r.max_histogram_points), nullptr},
            {"max_histogram_bytes", true, set_u64(r.max_histogram_bytes), nullptr},
            {"mode", false, nullptr, set_str(r.mode)},
        };
    };
    if (auto st = read_document(*doc, config.hosts, config.reporter, fields); !st) {
        return std::move(st).take_error();
    }
    return config;
}

Result<StoredConfig> deserialize_stored_config(std::string_view text) {
    auto doc = parse_document(text);
    if (!doc) return std::move(doc).take_error();
    StoredConfig config;
    // Here mode comes first in the array form. Other reporter keys are skipped, so a key that
    // should survive reading and writing back has to be added both here and in
    // serialize_stored_config.
    std::function<std::vector<Field>(StoredReporter&)> fields = [](StoredReporter& r) {
        return std::vector<Field>{
            {"mode", false, nullptr, set_str(r.mode)},
            {"flush_interval_secs", true, set_u64(r.flush_interval_secs), nullptr},
            {"max_batch_rows", true, set_u64(r.max_batch_rows), nullptr},
        };
    };
    if (auto st = read_document(*doc, config.hosts, config.reporter, fields); !st) {
        return std::move(st).take_error();
    }
    return config;
}

Result<std::string> serialize_stored_config(const StoredConfig& config) {
    std::string out;
    // TOML text must be UTF-8, so each string is tested before it is written. The error names the
    // kind of value and never the value itself, which may be an API key.
    auto check = [](std::string_view text, std::string_view what) -> Status {
        if (!is_valid_utf8(text)) return Error::msg(fmt::format("{} is not valid UTF-8", what));
        return ok_status();
    };
    auto header = [&out](std::string_view path) {
        // The blank line goes between tables, not before the first; an empty configuration without
        // a reporter gives an empty text.
        if (!out.empty()) out += '\n';
        out += fmt::format("[{}]\n", path);
    };
    // The hosts are in an unordered map, so the order of their tables in the text is not fixed.
    for (const auto& [host, entry] : config.hosts) {
        if (auto st = check(host, "host key"); !st) return std::move(st).take_error();
        if (auto st = check(entry.api_key, "API key"); !st) return std::move(st).take_error();
        header(fmt::format("hosts.{}", key_text(host)));
        out += fmt::format("api_key = {}\n", quoted_string(entry.api_key));
    }
    if (config.reporter) {
        const StoredReporter& r = *config.reporter;
        // The header is written even when no field is set, so a reporter that is present but empty
        // is still present when read back.
        header("reporter");
        if (r.mode) {
            if (auto st = check(*r.mode, "reporter mode"); !st) return std::move(st).take_error();
            out += fmt::format("mode = {}\n", quoted_string(*r.mode));
        }
        if (r.flush_interval_secs) out += fmt::format("flush_interval_secs = {}\n", *r.flush_interval_secs);
        if (r.max_batch_rows) out += fmt::format("max_batch_rows = {}\n", *r.max_batch_rows);
    }
    return out;
}

// Text that does not parse, a missing entry and a value of another type all give no key rather
// than an error. The rest of the document is not checked, so a wrong reporter does not hide a key.
std::optional<std::string> find_host_api_key(std::string_view text, std::string_view host_key) {
    auto doc = parse_document(text);
    if (!doc) return std::nullopt;
    const auto* hosts = doc->get_as<toml::table>("hosts");
    if (hosts == nullptr) return std::nullopt;
    // The host key is looked up as one name, dots included, and must match the file's spelling
    // exactly. Only the table form of an entry is found here.
    const auto* entry = hosts->get_as<toml::table>(host_key);
    if (entry == nullptr) return std::nullopt;
    const auto* key = entry->get_as<std::string>("api_key");
    if (key == nullptr) return std::nullopt;
    // The string is copied into the result, since key points into doc, which is destroyed on
    // return.
    return key->get();
}

}  // namespace velmora
