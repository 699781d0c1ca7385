#include "cloud/ingest_replies.hpp"

#include <fmt/format.h>

#include "common/json_read.hpp"
#include "common/sha256.hpp"

namespace velmora {

namespace {
template <class T>
Error take(Result<T>&& r) {
    return std::move(r).take_error();
}
}  // namespace

Result<InitRunResponse> decode_init_run_response(std::string_view body) {
    auto obj = JsonObjectReader::parse(body);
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

Result<IngestWriteResponse> decode_ingest_write_response(std::string_view body) {
    auto obj = JsonObjectReader::parse(body);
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

Result<PresignedUpload> parse_presign_response(Json reply) {
    auto text_member = [&](const char* name) -> std::optional<std::string> {
        if (!reply.is_object()) return std::nullopt;
        auto it = reply.find(name);
        if (it == reply.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    auto put_url = text_member("put_url");
    if (!put_url) return Error::msg("Missing put_url in presign response");
    auto s3_key = text_member("s3_key");
    if (!s3_key) return Error::msg("Missing s3_key in presign response");
    return PresignedUpload{std::move(*put_url), std::move(*s3_key)};
}

boost::asio::awaitable<Result<PresignedUpload>> request_presigned_upload(IngestClient client, std::string path,
                                                                         Json body, std::string invalid_reply) {
    std::string url = client.url(path);
    Result<HttpResponse> r = co_await post_json_with_retry(std::move(client), std::move(url), std::move(body));
    if (!r.ok()) co_return std::move(r).take_error();
    Result<Json> reply = parse_json(r->body);
    if (!reply.ok())
        co_return Error::msg(fmt::format("{}: {}", invalid_reply, decoding_error_text(reply.error())));
    co_return parse_presign_response(std::move(*reply));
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
