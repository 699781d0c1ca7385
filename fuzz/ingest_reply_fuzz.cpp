// Feeds arbitrary bytes to the readers of the ingest service's replies: the
// init and write replies, the key check, a presign, a cleanup, and the
// resume reply applied to a run state and written to init.status. None may
// crash. Each reads the reply in place; each is held to the JSON library's
// own reading of the same bytes: the same replies taken, the same values,
// the same words for those refused, and init.status the library's writing
// of its tree byte for byte.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "cli/verify_key.hpp"
#include "cloud/ingest_replies.hpp"
#include "cloud/write_gate.hpp"
#include "json/json_parse.hpp"
#include "json/json_read.hpp"
#include "json/json_view.hpp"
#include "secrets/secret_redaction.hpp"
#include "reporter/init_status.hpp"
#include "reporter/registration.hpp"

using namespace velmora;

namespace {

// Aborts rather than asserts, so a broken expectation stops the fuzzer as a crash in a build with
// NDEBUG too.
void check(bool holds) {
    if (!holds) std::abort();
}

// Compares whether both succeeded and, when both failed, the error words. The two results may hold
// different types, so the values of two successes are left to the caller, which may then
// dereference both once it has tested one.
template <class T, class U>
void same_outcome(const Result<T>& got, const Result<U>& want) {
    check(got.ok() == want.ok());
    if (!got.ok()) check(got.error().display() == want.error().display());
}

// The same typed members as the library's tree reads them: the reading the
// in-place reader is held to.
class TreeObject {
public:
    static Result<TreeObject> parse(std::string_view text);
    Result<bool> get_bool(std::string_view name) const;
    Result<std::uint32_t> get_u32(std::string_view name) const;
    Result<std::string> get_string(std::string_view name) const;
    Result<std::optional<bool>> get_optional_bool(std::string_view name) const;
    Result<std::optional<std::string>> get_optional_string(std::string_view name) const;

private:
    Result<const Json*> find(std::string_view name) const;

    Json value_;
    std::vector<std::string> keys_;  // top-level keys in document order, repeats kept
};

// Parses once and fills both members: the tree for the values, and the list of top-level keys,
// because a tree keeps one entry for a repeated key and would hide the repeat from find.
Result<TreeObject> TreeObject::parse(std::string_view text) {
    TreeObject r;
    std::vector<std::string> keys;
    try {
        // Inside the outermost object a key event comes at depth 1. For {"ok":true,"x":{"ok":1}}
        // the list gets ok and x; the inner ok comes at depth 2 and is not counted as a repeat.
        r.value_ = parse_capped_json(text, [&keys](int depth, Json::parse_event_t event, const Json& parsed) {
            if (depth == 1 && event == Json::parse_event_t::key) keys.push_back(parsed.get<std::string>());
        });
    } catch (const nlohmann::json::parse_error& e) {
        // parse_error derives from std::exception, so this handler has to stand before the general
        // one, or its own wording would never be used.
        return Error::msg(json_parse_error_text(e));
    } catch (const std::exception& e) {
        // A number out of range quotes the whole number.
        return Error::msg(quoted_outside_text(e.what()));
    }
    if (!r.value_.is_object())
        return Error::msg(fmt::format("invalid type: {}, expected a map", describe_json_value(r.value_)));
    r.keys_ = std::move(keys);
    return r;
}

// Has three outcomes: an error when the name occurs more than once, a null pointer when it is
// absent, else a pointer into value_, which holds only while this object lives. A repeat is
// refused only for a name that is asked for, so {"x":1,"x":2,"ok":true} still gives its ok.
Result<const Json*> TreeObject::find(std::string_view name) const {
    int count = 0;
    for (const auto& k : keys_) count += (k == name) ? 1 : 0;
    if (count > 1) return Error::msg(fmt::format("duplicate field `{}`", name));
    auto it = value_.find(std::string(name));
    if (it == value_.end()) return static_cast<const Json*>(nullptr);
    return &*it;
}

// Reads through get_optional_bool, which gives the same empty value for an absent member and for a
// null one. The second find tells the two apart, since each has its own error words here.
Result<bool> TreeObject::get_bool(std::string_view name) const {
    auto r = get_optional_bool(name);
    if (!r) return std::move(r).take_error();
    if (!*r) {
        auto f = find(name);
        if (f && *f != nullptr) return Error::msg("invalid type: null, expected a boolean");
        return Error::msg(fmt::format("missing field `{}`", name));
    }
    return **r;
}

Result<std::optional<bool>> TreeObject::get_optional_bool(std::string_view name) const {
    auto f = find(name);
    if (!f) return std::move(f).take_error();
    const Json* v = *f;
    if (v == nullptr || v->is_null()) return std::optional<bool>();
    if (!v->is_boolean())
        return Error::msg(fmt::format("invalid type: {}, expected a boolean", describe_json_value(*v)));
    return std::optional<bool>(v->get<bool>());
}

Result<std::uint32_t> TreeObject::get_u32(std::string_view name) const {
    auto f = find(name);
    if (!f) return std::move(f).take_error();
    const Json* v = *f;
    if (v == nullptr) return Error::msg(fmt::format("missing field `{}`", name));
    // 4294967295 passes. 4294967296 and -1 fall through to the next test, which is true of signed
    // and unsigned integers alike, and are refused as an invalid value. 1.0 is a float, so it is
    // refused as an invalid type.
    if (v->is_number_unsigned() && v->get<std::uint64_t>() <= 0xFFFFFFFFull)
        return static_cast<std::uint32_t>(v->get<std::uint64_t>());
    if (v->is_number_integer())
        return Error::msg(fmt::format("invalid value: {}, expected u32", describe_json_value(*v)));
    return Error::msg(fmt::format("invalid type: {}, expected u32", describe_json_value(*v)));
}

Result<std::string> TreeObject::get_string(std::string_view name) const {
    auto f = find(name);
    if (!f) return std::move(f).take_error();
    const Json* v = *f;
    if (v == nullptr) return Error::msg(fmt::format("missing field `{}`", name));
    if (!v->is_string())
        return Error::msg(fmt::format("invalid type: {}, expected a string", describe_json_value(*v)));
    return v->get<std::string>();
}

Result<std::optional<std::string>> TreeObject::get_optional_string(std::string_view name) const {
    auto f = find(name);
    if (!f) return std::move(f).take_error();
    const Json* v = *f;
    if (v == nullptr || v->is_null()) return std::optional<std::string>();
    if (!v->is_string())
        return Error::msg(fmt::format("invalid type: {}, expected a string", describe_json_value(*v)));
    return std::optional<std::string>(v->get<std::string>());
}


// The typed replies as the library's tree reads them.
Result<InitRunResponse> tree_init(std::string_view text) {
    // The order of the reads is part of what is compared: the first member that fails decides the
    // error. {} is refused for ok, and {"ok":true} for generation, though other members are
    // missing as well.
    auto obj = TreeObject::parse(text);
    if (!obj) return std::move(obj).take_error();
    auto ok = obj->get_bool("ok");
    if (!ok) return std::move(ok).take_error();
    auto generation = obj->get_u32("generation");
    if (!generation) return std::move(generation).take_error();
    auto external = obj->get_string("externalId");
    if (!external) return std::move(external).take_error();
    auto key = obj->get_string("storageKey");
    if (!key) return std::move(key).take_error();
    return InitRunResponse{*ok, *generation, std::move(*external), std::move(*key)};
}

Result<IngestWriteResponse> tree_write(std::string_view text) {
    auto obj = TreeObject::parse(text);
    if (!obj) return std::move(obj).take_error();
    auto ok = obj->get_bool("ok");
    if (!ok) return std::move(ok).take_error();
    // Absent and null both give an empty optional, but a value of another type refuses the whole
    // reply.
    auto snapshot = obj->get_optional_bool("snapshot_ok");
    if (!snapshot) return std::move(snapshot).take_error();
    return IngestWriteResponse{*ok, *snapshot};
}

Result<VerifyKeyResponse> tree_verify(std::string_view text) {
    auto obj = TreeObject::parse(text);
    if (!obj) return std::move(obj).take_error();
    auto ok = obj->get_optional_bool("ok");
    if (!ok) return std::move(ok).take_error();
    auto org = obj->get_optional_string("orgName");
    if (!org) return std::move(org).take_error();
    return VerifyKeyResponse{*ok, std::move(*org)};
}

// The member `name` of an object, or none.
const Json* member(const Json& reply, const char* name) {
    if (!reply.is_object()) return nullptr;
    auto it = reply.find(name);
    return it == reply.end() ? nullptr : &*it;
}

// A member of another type counts as absent, so "storageKey":5 is expected to fail with the same
// words as no storageKey at all. An empty string counts as present.
std::optional<std::string> text_member(const Json& reply, const char* name) {
    const Json* v = member(reply, name);
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

// The resume reply's checks and steps as the tree reads them.
Result<std::uint32_t> tree_generation(const Json& reply) {
    // The tests run from the broadest to the narrowest, each with its own words: 1.5 or "1" is
    // non-integer, -1 is invalid, 4294967296 is out of range. The r1 in the words is the run id
    // check_resume passes to the reader.
    const Json* g = member(reply, "generation");
    if (g == nullptr) return Error::msg("resume response for r1 is missing generation");
    if (!g->is_number_integer()) return Error::msg("resume response for r1 has non-integer generation");
    if (!g->is_number_unsigned())
        return Error::msg(fmt::format("resume response for r1 has invalid generation {}", g->get<std::int64_t>()));
    const auto v = g->get<std::uint64_t>();
    if (v > std::numeric_limits<std::uint32_t>::max())
        return Error::msg(fmt::format("resume response for r1 has out-of-range generation {}", v));
    return static_cast<std::uint32_t>(v);
}

// Gives nothing for an absent or non-numeric value, and a clamped step for any number: -5 gives 0,
// 7.9 gives 7, 1e30 gives the largest 64-bit value.
std::optional<std::uint64_t> tree_step(const Json* value) {
    if (value == nullptr) return std::nullopt;
    if (value->is_number_unsigned()) return value->get<std::uint64_t>();
    if (value->is_number_integer()) return std::uint64_t{0};
    if (value->is_number_float()) {
        const double d = std::trunc(value->get<double>());
        // Written as a negation so that NaN would land here too, along with zero and the
        // negatives.
        if (!(d > 0)) return std::uint64_t{0};
        // The bound is 2^64, the first double past the range. Casting it or anything larger to
        // uint64_t is undefined, so it has to be caught before the cast.
        if (d >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
        return static_cast<std::uint64_t>(d);
    }
    return std::nullopt;
}

// A member that is absent is left out, while one that is present as null is written as null.
std::string tree_init_status(const Json& reply) {
    Json o = Json::object();
    o["ok"] = true;
    o["resumed"] = true;
    for (const char* key : {"currentStep", "nextImplicitStep", "config", "summary", "metricNames",
                            "metricDefinitions"})
        if (const Json* v = member(reply, key)) o[key] = *v;
    return json_compact(o);
}

void check_resume(const Json& tree, JsonNode reply) {
    auto generation = parse_resume_generation(reply, "r1");
    same_outcome(generation, tree_generation(tree));
    if (generation) check(*generation == *tree_generation(tree));
    auto storage_key = parse_resume_storage_key(reply, "r1");
    check(storage_key.ok() == text_member(tree, "storageKey").has_value());
    if (storage_key) check(*storage_key == *text_member(tree, "storageKey"));
    else check(storage_key.error().display() == "resume response for r1 is missing storageKey");

    // The state starts with a step and a name of its own, so that a member the reply lacks shows
    // as left alone, not as reset to zero or emptied.
    RunState state;
    state.current_step = 7;
    state.metric_names = {"before"};
    // Applied even when the generation or storage key was refused, with 0 and an empty string in
    // their place, so the steps and names are checked for those replies as well.
    apply_resume_reply(state, reply, generation ? *generation : 0, storage_key ? *storage_key : "");
    const std::optional<std::uint64_t> current = tree_step(member(tree, "currentStep"));
    check(state.current_step == current.value_or(7));
    // The next step falls back on the reply's current step, then on the state's 7.
    // {"currentStep":3} gives 3 and 3, {"nextImplicitStep":9} gives 7 and 9, and {} gives 7 and 7.
    check(state.next_implicit_step == tree_step(member(tree, "nextImplicitStep")).value_or(current.value_or(7)));
    std::vector<std::string> names = {"before"};
    // Any array replaces the names, even an empty one, and its elements that are not strings are
    // skipped: ["a",1] leaves just a. Anything but an array keeps the earlier name.
    if (const Json* listed = member(tree, "metricNames"); listed != nullptr && listed->is_array()) {
        names.clear();
        for (const auto& n : *listed)
            if (n.is_string()) names.push_back(n.get<std::string>());
    }
    check(state.metric_names == names);

    check(init_status_text(true, std::nullopt, &reply) == tree_init_status(tree));
    if (tree.is_object())
        for (const auto [name, value] : reply.members())
            check(resume_step(value) == tree_step(member(tree, name.str().c_str())));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    // Kept for the whole run: the member pointers taken below and the tree given to check_resume
    // point into it. Its verdict is not consulted until the typed decoders have run, since their
    // errors on unparsable text are compared too.
    const Result<Json> reply = parse_json(text);

    auto init = decode_init_run_response(std::string(text));
    const auto want_init = tree_init(text);
    same_outcome(init, want_init);
    if (init) {
        check(init->ok == want_init->ok && init->generation == want_init->generation);
        check(init->external_id == want_init->external_id && init->storage_key == want_init->storage_key);
    }
    auto write = decode_ingest_write_response(std::string(text));
    const auto want_write = tree_write(text);
    same_outcome(write, want_write);
    if (write) check(write->ok == want_write->ok && write->snapshot_ok == want_write->snapshot_ok);
    auto key = decode_verify_key_response(std::string(text));
    const auto want_key = tree_verify(text);
    same_outcome(key, want_key);
    if (key) check(key->ok == want_key->ok && key->org_name == want_key->org_name);

    HttpResponse response;
    response.status = 200;
    response.body = std::string(text);
    auto deleted = parse_cleanup_response(response);
    auto presigned = parse_presign_response(std::string(text), "Bad presign");
    // Text the library refuses must be refused by all three readers here, the first two with the
    // library's cause behind their own prefix. The rest needs a tree, so the run ends here.
    if (!reply.ok()) {
        const std::string cause = "error decoding response body: " + reply.error().display();
        check(!deleted && deleted.error().display() == "Invalid cleanup response: " + cause);
        check(!presigned && presigned.error().display() == "Bad presign: " + cause);
        check(!JsonView::parse(std::string(text)).ok());
        return 0;
    }
    const Json* flag = member(*reply, "deleted");
    // Once this holds, a successful answer means flag is not null and is a boolean, which the
    // dereference on the next line relies on.
    check(deleted.ok() == (flag != nullptr && flag->is_boolean()));
    if (deleted) check(*deleted == flag->get<bool>());
    const auto put_url = text_member(*reply, "put_url");
    const auto s3_key = text_member(*reply, "s3_key");
    // With both members missing, put_url is the one the error must name.
    check(presigned.ok() == (put_url && s3_key));
    if (presigned) check(presigned->put_url == *put_url && presigned->s3_key == *s3_key);
    else check(presigned.error().display() == (put_url ? "Missing s3_key in presign response"
                                                       : "Missing put_url in presign response"));

    auto view = JsonView::parse(std::string(text));
    // The other half of the agreement on parsing: whatever the library took, the in-place reader
    // must take too. The view has to outlive check_resume, which works on its root.
    check(view.ok());
    check_resume(*reply, view->root());
    return 0;
}
