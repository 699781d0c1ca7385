#include "common/json_parse.hpp"

#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace velmora {

namespace {

// Builds the value from the parser's events as nlohmann's DOM parser does,
// and refuses to open an array or object past the cap. nlohmann's own
// callback parser would bound the depth too, but it looks through the
// enclosing array for a discarded element after every object it closes:
// quadratic in a list of records.
//
// An object's members wait beside it until it closes: ordered_json keeps
// them in a vector whose keys are const, so each member added after a deep
// one would copy it whole, once per level.
class CappedBuilder {
public:
    CappedBuilder(Json& root, const JsonParseEvents& events) : root_(root), events_(events) {}

    bool null() { return scalar(nullptr); }
    bool boolean(bool v) { return scalar(v); }
    bool number_integer(Json::number_integer_t v) { return scalar(v); }
    bool number_unsigned(Json::number_unsigned_t v) { return scalar(v); }
    bool number_float(Json::number_float_t v, const Json::string_t& /*text*/) { return scalar(v); }
    bool string(Json::string_t& v) { return scalar(std::move(v)); }
    bool binary(Json::binary_t& v) { return scalar(std::move(v)); }

    bool start_object(std::size_t /*size*/) { return open(Json::value_t::object, Json::parse_event_t::object_start); }
    bool start_array(std::size_t /*size*/) { return open(Json::value_t::array, Json::parse_event_t::array_start); }
    bool end_object() { return close(Json::parse_event_t::object_end); }
    bool end_array() { return close(Json::parse_event_t::array_end); }

    bool key(Json::string_t& name) {
        if (events_) events_(depth(), Json::parse_event_t::key, Json(name));
        open_.back().members.emplace_back(std::move(name), Json());
        return true;
    }

    // The parser's own exception, of its own type, as Json::parse throws it.
    template <class Exception>
    bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/, const Exception& e) {
        throw e;
    }

private:
    struct Open {
        Json* value;
        std::vector<std::pair<std::string, Json>> members;  // of an object, in the order read
    };

    int depth() const { return static_cast<int>(open_.size()); }

    // Where a new value goes: the root, the end of the open array, or the
    // member whose key came last.
    template <class V>
    Json* place(V&& v) {
        if (open_.empty()) {
            root_ = Json(std::forward<V>(v));
            return &root_;
        }
        Open& top = open_.back();
        if (top.value->is_array()) {
            top.value->get_ref<Json::array_t&>().emplace_back(std::forward<V>(v));
            return &top.value->back();
        }
        Json& member = top.members.back().second;
        member = Json(std::forward<V>(v));
        return &member;
    }

    template <class V>
    bool scalar(V&& v) {
        Json* placed = place(std::forward<V>(v));
        if (events_) events_(depth(), Json::parse_event_t::value, *placed);
        return true;
    }

    bool open(Json::value_t type, Json::parse_event_t event) {
        if (depth() >= kMaxJsonNesting) return false;  // ends the parse
        if (events_) events_(depth(), event, Json());
        open_.push_back(Open{place(type), {}});
        return true;
    }

    bool close(Json::parse_event_t event) {
        Open closed = std::move(open_.back());
        open_.pop_back();
        if (closed.value->is_object()) {
            auto& object = closed.value->get_ref<Json::object_t&>();
            object.reserve(closed.members.size());
            for (auto& [name, value] : closed.members) {
                // A key given twice keeps its first place and takes the last value.
                auto [at, added] = object.emplace(std::move(name), std::move(value));
                if (!added) at->second = std::move(value);
            }
        }
        if (events_) events_(depth(), event, *closed.value);
        return true;
    }

    Json& root_;
    const JsonParseEvents& events_;
    std::vector<Open> open_;  // the arrays and objects open, outermost first
};

}  // namespace

JsonNestedTooDeep::JsonNestedTooDeep()
    : std::runtime_error(fmt::format("JSON nested deeper than {} levels", kMaxJsonNesting)) {}

Json parse_capped_json(std::string_view text, const JsonParseEvents& events) {
    Json root;
    CappedBuilder builder(root, events);
    // A syntax error throws; only the cap ends the parse short.
    if (!Json::sax_parse(text.begin(), text.end(), &builder)) throw JsonNestedTooDeep();
    return root;
}

}  // namespace velmora
