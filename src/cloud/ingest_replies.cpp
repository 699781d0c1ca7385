#include "cloud/ingest_replies.hpp"

#include <fmt/format.h>

#include "common/secret_redaction.hpp"
#include "common/sha256.hpp"

namespace velmora {

namespace {

template <class T>
Error take(Result<T>&& r) {
    return std::move(r).take_error();
}

// How a value is named in the words above: `string "yes"`, `integer `-1``.
std::string describe(const JsonNode& v) {
    if (v.is_null()) return "null";
    if (v.is_boolean()) return fmt::format("boolean `{}`", v.as_bool() ? "true" : "false");
    if (v.is_number_unsigned()) return fmt::format("integer `{}`", v.as_u64());
    if (v.is_number_integer()) return fmt::format("integer `{}`", v.as_i64());
    if (v.is_number()) return fmt::format("floating point `{}`", format_json_float(v.as_double()));
    if (v.is_string()) return "string " + quoted_outside_text(v.dump(0));
    return v.is_array() ? "sequence" : "map";
}

}  // namespace

Result<IngestReplyObject> IngestReplyObject::parse(std::string body) {
    auto view = JsonView::parse(std::move(body));
    if (!view) return take(std::move(view));
    if (!view->root().is_object())
        return Error::msg(fmt::format("invalid type: {}, expected a map", describe(view->root())));
    return IngestReplyObject(std::move(*view));
}

Result<JsonNode> IngestReplyObject::find(std::string_view name) const {
    const JsonNode root = view_.root();
    if (root.count(name) > 1) return Error::msg(fmt::format("duplicate field `{}`", name));
    return root.find(name);
}

Result<bool> IngestReplyObject::get_bool(std::string_view name) const {
    auto r = get_optional_bool(name);
    if (!r) return take(std::move(r));
    if (*r) return **r;
    if (view_.root().find(name)) return Error::msg("invalid type: null, expected a boolean");
    return Error::msg(fmt::format("missing field `{}`", name));
}

Result<std::optional<bool>> IngestReplyObject::get_optional_bool(std::string_view name) const {
    auto f = find(name);
    if (!f) return take(std::move(f));
    const JsonNode v = *f;
    if (!v || v.is_null()) return std::optional<bool>();
    if (!v.is_boolean()) return Error::msg(fmt::format("invalid type: {}, expected a boolean", describe(v)));
    return std::optional<bool>(v.as_bool());
}

Result<std::uint32_t> IngestReplyObject::get_u32(std::string_view name) const {
    auto f = find(name);
    if (!f) return take(std::move(f));
    const JsonNode v = *f;
    if (!v) return Error::msg(fmt::format("missing field `{}`", name));
    if (v.is_number_unsigned() && v.as_u64() <= 0xFFFFFFFFull) return static_cast<std::uint32_t>(v.as_u64());
    if (v.is_number_integer()) return Error::msg(fmt::format("invalid value: {}, expected u32", describe(v)));
    return Error::msg(fmt::format("invalid type: {}, expected u32", describe(v)));
}

Result<std::string> IngestReplyObject::get_string(std::string_view name) const {
    auto r = get_optional_string(name);
    if (!r) return take(std::move(r));
    if (*r) return std::move(**r);
    if (view_.root().find(name)) return Error::msg("invalid type: null, expected a string");
    return Error::msg(fmt::format("missing field `{}`", name));
}

Result<std::optional<std::string>> IngestReplyObject::get_optional_string(std::string_view name) const {
    auto f = find(name);
    if (!f) return take(std::move(f));
    const JsonNode v = *f;
    if (!v || v.is_null()) return std::optional<std::string>();
    if (!v.is_string()) return Error::msg(fmt::format("invalid type: {}, expected a string", describe(v)));
    return std::optional<std::string>(v.str());
}

Result<InitRunResponse> decode_init_run_response(std::string body) {
    auto obj = IngestReplyObject::parse(std::move(body));
    if (!obj) return take(std::move(obj));
    InitRunResponse out;
    auto ok = obj->get_bool("ok");
    if (!ok) return take(std::move(ok));
    auto generation = obj->get_u32("generation");
    if (!generation) return take(std::move(generation));
    auto external = obj->get_string("externalId");
    if (!external) return take(std::move(external));
    auto key = obj->get_string("storageKey");
    if (!key) return take(std::move(key));
    out.ok = *ok;
    out.generation = *generation;
    out.external_id = std::move(*external);
    out.storage_key = std::move(*key);
    return out;
}

Result<IngestWriteResponse> decode_ingest_write_response(std::string body) {
    auto obj = IngestReplyObject::parse(std::move(body));
    if (!obj) return take(std::move(obj));
    auto ok = obj->get_bool("ok");
    if (!ok) return take(std::move(ok));
    auto snapshot = obj->get_optional_bool("snapshot_ok");
    if (!snapshot) return take(std::move(snapshot));
    IngestWriteResponse out;
    out.ok = *ok;
    out.snapshot_ok = *snapshot;
    return out;
}

Result<PresignedUpload> parse_presign_response(std::string body, std::string_view invalid_reply) {
    auto view = JsonView::parse(std::move(body));
    if (!view) return Error::msg(fmt::format("{}: {}", invalid_reply, decoding_error_text(view.error())));
    const JsonNode reply = view->root();
    const JsonNode put_url = reply.find("put_url");
    if (!put_url.is_string()) return Error::msg("Missing put_url in presign response");
    const JsonNode s3_key = reply.find("s3_key");
    if (!s3_key.is_string()) return Error::msg("Missing s3_key in presign response");
    return PresignedUpload{put_url.str(), s3_key.str()};
}

boost::asio::awaitable<Result<PresignedUpload>> request_presigned_upload(IngestClient client, std::string path,
                                                                         Json body, std::string invalid_reply) {
    std::string url = client.url(path);
    Result<HttpResponse> r = co_await post_json_with_retry(std::move(client), std::move(url), std::move(body));
    if (!r.ok()) co_return std::move(r).take_error();
    co_return parse_presign_response(std::move(r->body), invalid_reply);
}

std::string ingest_batch_id(std::string_view key, std::string_view table, std::string_view payload) {
    static constexpr char zero[1] = {0};
    Sha256 h;
    h.update(key).update(std::string_view(zero, 1)).update(table).update(std::string_view(zero, 1)).update(payload);
    std::string out = "ingest:";
    out += table;
    out += ':';
    out += h.hex_digest();
    return out;
}

}  // namespace velmora
