#include "import_job/reply_reader.hpp"

#include <fmt/format.h>

#include "common/json_parse.hpp"

namespace velmora {

namespace {

// Places are built from segments separated by a byte that JSON keys seldom
// hold; they are only compared, never shown.
constexpr char kSep = '\x1f';

// Follows the parser's events to learn the place of every key, and keeps the
// places of keys seen twice in one object.
struct PlaceTracker {
    struct Frame {
        bool array = false;
        std::size_t next_index = 0;
        std::string path;
        std::string pending_key;
        std::set<std::string> keys;
    };
    std::vector<Frame> frames;
    std::set<std::string> duplicates;

    std::string child_path() {
        if (frames.empty()) return {};
        Frame& top = frames.back();
        if (top.array) return reply_element_path(top.path, top.next_index++);
        return reply_member_path(top.path, top.pending_key);
    }

    void on(Json::parse_event_t event, const Json& parsed) {
        switch (event) {
            case Json::parse_event_t::object_start:
            case Json::parse_event_t::array_start: {
                Frame f;
                f.array = event == Json::parse_event_t::array_start;
                f.path = child_path();
                frames.push_back(std::move(f));
                break;
            }
            case Json::parse_event_t::object_end:
            case Json::parse_event_t::array_end:
                if (!frames.empty()) frames.pop_back();
                break;
            case Json::parse_event_t::key: {
                if (frames.empty()) break;
                Frame& top = frames.back();
                top.pending_key = parsed.get<std::string>();
                if (!top.keys.insert(top.pending_key).second)
                    duplicates.insert(reply_member_path(top.path, top.pending_key));
                break;
            }
            case Json::parse_event_t::value:
                if (!frames.empty() && frames.back().array) ++frames.back().next_index;
                break;
        }
    }
};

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

const char* type_word(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return "a boolean";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: return "an integer";
        case Json::value_t::number_float: return "a floating point number";
        case Json::value_t::string: return "a string";
        case Json::value_t::array: return "a sequence";
        case Json::value_t::object: return "a map";
        default: return "a value";
    }
}

}  // namespace

std::string reply_member_path(const std::string& path, std::string_view key) {
    std::string out = path;
    out += kSep;
    out += 'k';
    out += key;
    return out;
}

std::string reply_element_path(const std::string& path, std::size_t index) {
    return fmt::format("{}{}i{}", path, kSep, index);
}

Result<ReplyDocument> ReplyDocument::parse(std::string_view text) {
    if (blank(text)) return Error::msg("EOF while parsing a value");
    auto shared = std::make_shared<Shared>();
    PlaceTracker tracker;
    try {
        shared->root = parse_capped_json(
            text, [&tracker](int, Json::parse_event_t event, const Json& parsed) { tracker.on(event, parsed); });
    } catch (const nlohmann::json::parse_error& e) {
        return Error::msg(parse_failure_text(e.what()));
    } catch (const JsonNestedTooDeep& e) {
        return Error::msg(e.what());
    } catch (const std::exception&) {
        return Error::msg("invalid JSON");
    }
    shared->duplicates = std::move(tracker.duplicates);
    ReplyDocument doc;
    doc.shared_ = std::move(shared);
    return doc;
}

Result<ReplyRecord> ReplyRecord::open(const ReplyDocument& doc, const Json& value, std::string path,
                                      std::string record) {
    if (!value.is_object())
        return Error::msg(fmt::format("invalid type: {}, expected {}", type_word(value), record));
    return ReplyRecord(doc, value, std::move(path), std::move(record));
}

Error ReplyRecord::field_error(std::string_view what, std::string_view key, std::string_view expected) const {
    return Error::msg(fmt::format("{} for field `{}` in {}: expected {}", what, key, record_, expected));
}

Result<const Json*> ReplyRecord::find(std::string_view key) const {
    auto it = value_->find(std::string(key));
    if (it == value_->end()) return static_cast<const Json*>(nullptr);
    if (doc_->duplicated(reply_member_path(path_, key)))
        return Error::msg(fmt::format("duplicate field `{}` in {}", key, record_));
    return &*it;
}

Result<const Json*> ReplyRecord::required(std::string_view key) const {
    auto f = find(key);
    if (!f) return f;
    if (*f == nullptr) return Error::msg(fmt::format("missing field `{}` in {}", key, record_));
    return f;
}

Result<std::string> ReplyRecord::string(std::string_view key) const {
    auto f = required(key);
    if (!f) return std::move(f).take_error();
    if (!(*f)->is_string()) return field_error(fmt::format("invalid type ({})", type_word(**f)), key, "a string");
    return (*f)->get<std::string>();
}

Result<bool> ReplyRecord::boolean(std::string_view key) const {
    auto f = required(key);
    if (!f) return std::move(f).take_error();
    if (!(*f)->is_boolean()) return field_error(fmt::format("invalid type ({})", type_word(**f)), key, "a boolean");
    return (*f)->get<bool>();
}

Result<std::uint64_t> ReplyRecord::u64(std::string_view key) const {
    auto f = required(key);
    if (!f) return std::move(f).take_error();
    const Json& v = **f;
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer()) return field_error("invalid value (a negative integer)", key, "u64");
    return field_error(fmt::format("invalid type ({})", type_word(v)), key, "u64");
}

namespace {

Result<std::vector<std::string>> read_string_list(const ReplyRecord& r, std::string_view key, const Json& v) {
    if (!v.is_array()) return r.field_error(fmt::format("invalid type ({})", type_word(v)), key, "a sequence of strings");
    std::vector<std::string> out;
    out.reserve(v.size());
    for (const auto& item : v) {
        if (!item.is_string())
            return r.field_error(fmt::format("invalid type ({}) of an element", type_word(item)), key, "a string");
        out.push_back(item.get<std::string>());
    }
    return out;
}

}  // namespace

Result<std::vector<std::string>> ReplyRecord::string_list(std::string_view key) const {
    auto f = required(key);
    if (!f) return std::move(f).take_error();
    return read_string_list(*this, key, **f);
}

Result<std::optional<std::vector<std::string>>> ReplyRecord::optional_string_list(std::string_view key) const {
    auto f = find(key);
    if (!f) return std::move(f).take_error();
    if (*f == nullptr || (*f)->is_null()) return std::optional<std::vector<std::string>>();
    auto list = read_string_list(*this, key, **f);
    if (!list) return std::move(list).take_error();
    return std::optional<std::vector<std::string>>(std::move(*list));
}

Result<ReplyRecord> ReplyRecord::record(std::string_view key, std::string record) const {
    auto f = required(key);
    if (!f) return std::move(f).take_error();
    if (!(*f)->is_object())
        return field_error(fmt::format("invalid type ({})", type_word(**f)), key, record);
    return ReplyRecord(*doc_, **f, reply_member_path(path_, key), std::move(record));
}

}  // namespace velmora
