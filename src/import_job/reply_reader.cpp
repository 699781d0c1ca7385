#include "import_job/reply_reader.hpp"

#include <fmt/format.h>

#include "json/json_parse.hpp"
#include "secrets/secret_redaction.hpp"

namespace velmora {

namespace {

// nlohmann's text minus its "; last read: '...'" excerpt of the input and
// what follows it, and without its "[json.exception...]" prefix.
std::string parse_failure_text(const std::string& what) {
    std::string text = what;
    auto bracket = text.find("] ");
    if (bracket != std::string::npos) text = text.substr(bracket + 2);
    auto excerpt = text.find("; last read");
    if (excerpt != std::string::npos) text = text.substr(0, excerpt);
    return text;
}

bool blank(std::string_view text) {
    return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// The library's parser run over a text for its verdict alone: nothing of
// the text is kept, and it stops where parse_capped_json stops, past the
// same depth.
class VerdictOnly {
public:
    bool null() { return true; }
    bool boolean(bool) { return true; }
    bool number_integer(Json::number_integer_t) { return true; }
    bool number_unsigned(Json::number_unsigned_t) { return true; }
    bool number_float(Json::number_float_t, const Json::string_t&) { return true; }
    bool string(Json::string_t&) { return true; }
    bool binary(Json::binary_t&) { return true; }
    bool key(Json::string_t&) { return true; }
    bool start_object(std::size_t) { return open(); }
    bool start_array(std::size_t) { return open(); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception& e) {
        throw e;
    }

private:
    bool open() {
        if (depth_ >= kMaxJsonNesting) return false;
        ++depth_;
        return true;
    }
    bool close() {
        --depth_;
        return true;
    }
    int depth_ = 0;
};

// The words of a text the in-place reader refused: the library's parser's,
// without anything it quotes of the reply. The parser builds no tree here: a
// refused reply costs no more than one taken.
Error refusal(std::string_view text, const Error& view_error) {
    try {
        VerdictOnly verdict;
        if (!Json::sax_parse(text.begin(), text.end(), &verdict)) throw JsonNestedTooDeep();
    } catch (const nlohmann::json::parse_error& e) {
        return Error::msg(parse_failure_text(e.what()));
    } catch (const JsonNestedTooDeep& e) {
        return Error::msg(e.what());
    } catch (const nlohmann::json::out_of_range& e) {
        // A number too large for a double: the library's words name it, the
        // number being all of the reply they quote.
        return Error::msg(quoted_outside_text(parse_failure_text(e.what())));
    } catch (const std::exception&) {
        return Error::msg("invalid JSON");
    }
    // Refused by the in-place reader alone (a byte the library stops at).
    return Error::msg(parse_failure_text(view_error.display()));
}

const char* type_word(JsonNode v) {
    if (v.is_null()) return "null";
    if (v.is_boolean()) return "a boolean";
    if (v.is_number()) return v.is_number_integer() ? "an integer" : "a floating point number";
    if (v.is_string()) return "a string";
    if (v.is_array()) return "a sequence";
    if (v.is_object()) return "a map";
    return "a value";
}

}  // namespace

Result<ReplyDocument> ReplyDocument::parse(std::string_view text) {
    if (blank(text)) return Error::msg("EOF while parsing a value");
    auto view = JsonView::parse(std::string(text));
    if (!view.ok()) return refusal(text, view.error());
    ReplyDocument doc;
    doc.view_ = std::make_shared<const JsonView>(std::move(*view));
    return doc;
}

Result<ReplyRecord> ReplyRecord::open(JsonNode value, std::string record) {
    if (!value.is_object())
        return Error::msg(fmt::format("invalid type: {}, expected {}", type_word(value), record));
    return ReplyRecord(value, std::move(record));
}

Error ReplyRecord::field_error(std::string_view what, std::string_view key, std::string_view expected) const {
    return Error::msg(fmt::format("{} for field `{}` in {}: expected {}", what, key, record_, expected));
}

Result<JsonNode> ReplyRecord::find(std::string_view key) const {
    // Only the names a record reads are counted, each once per reading.
    const std::size_t n = value_.count(key);
    if (n > 1) return Error::msg(fmt::format("duplicate field `{}` in {}", key, record_));
    return n == 0 ? JsonNode() : value_.find(key);
}

Result<JsonNode> ReplyRecord::required(std::string_view key) const {
    auto f = find(key);
    if (!f) return f;
    if (!*f) return Error::msg(fmt::format("missing field `{}` in {}", key, record_));
    return f;
}

Result<std::string> ReplyRecord::string(std::string_view key) const {
    auto f = required(key);
    if (!f) return std::move(f).take_error();
    if (!f->is_string()) return field_error(fmt::format("invalid type ({})", type_word(*f)), key, "a string");
    return f->str();
}

Result<bool> ReplyRecord::boolean(std::string_view key) const {
    auto f = required(key);
    if (!f) return std::move(f).take_error();
    if (!f->is_boolean()) return field_error(fmt::format("invalid type ({})", type_word(*f)), key, "a boolean");
    return f->as_bool();
}

Result<std::uint64_t> ReplyRecord::u64(std::string_view key) const {
    auto f = required(key);
    if (!f) return std::move(f).take_error();
    const JsonNode v = *f;
    if (v.is_number_unsigned()) return v.as_u64();
    if (v.is_number_integer()) return field_error("invalid value (a negative integer)", key, "u64");
    return field_error(fmt::format("invalid type ({})", type_word(v)), key, "u64");
}

namespace {

Result<std::vector<std::string>> read_string_list(const ReplyRecord& r, std::string_view key, JsonNode v) {
    if (!v.is_array()) return r.field_error(fmt::format("invalid type ({})", type_word(v)), key, "a sequence of strings");
    std::vector<std::string> out;
    for (JsonNode item : v.elements()) {
        if (!item.is_string())
            return r.field_error(fmt::format("invalid type ({}) of an element", type_word(item)), key, "a string");
        out.push_back(item.str());
    }
    return out;
}

}  // namespace

Result<std::vector<std::string>> ReplyRecord::string_list(std::string_view key) const {
    auto f = required(key);
    if (!f) return std::move(f).take_error();
    return read_string_list(*this, key, *f);
}

Result<std::optional<std::vector<std::string>>> ReplyRecord::optional_string_list(std::string_view key) const {
    auto f = find(key);
    if (!f) return std::move(f).take_error();
    if (!*f || f->is_null()) return std::optional<std::vector<std::string>>();
    auto list = read_string_list(*this, key, *f);
    if (!list) return std::move(list).take_error();
    return std::optional<std::vector<std::string>>(std::move(*list));
}

Result<ReplyRecord> ReplyRecord::record(std::string_view key, std::string record) const {
    auto f = required(key);
    if (!f) return std::move(f).take_error();
    if (!f->is_object()) return field_error(fmt::format("invalid type ({})", type_word(*f)), key, record);
    return ReplyRecord(*f, std::move(record));
}

}  // namespace velmora
