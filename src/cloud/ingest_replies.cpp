/*
 * Turns reply texts of the ingest service into typed values and computes batch ids. Each decoder
 * takes the body by value, parses it in place and copies out what it needs, so its result doesn't
 * depend on the parsed text. request_presigned_upload joins a retried POST with
 * parse_presign_response. A batch id hashes key, table and payload in that order, whether the
 * payload comes whole or in pieces.
 */
#include "cloud/ingest_replies.hpp"

#include <fmt/format.h>

#include "secrets/secret_redaction.hpp"
#include "basics/sha256.hpp"

namespace velmora {

Result<InitRunResponse> decode_init_run_response(std::string body) {
    auto obj = JsonObjectReader::parse(std::move(body));
    if (!obj) return std::move(obj).take_error();
    InitRunResponse out;
    auto ok = obj->get_bool("ok");
    if (!ok) return std::move(ok).take_error();
    auto generation = obj->get_u32("generation");
    if (!generation) return std::move(generation).take_error();
    auto external = obj->get_string("externalId");
    if (!external) return std::move(external).take_error();
    auto key = obj->get_string("storageKey");
    if (!key) return std::move(key).take_error();
    // `out` is filled only after all four members have been read, and the first one that fails
    // gives the error.
    out.ok = *ok;
    out.generation = *generation;
    out.external_id = std::move(*external);
    out.storage_key = std::move(*key);
    return out;
}

Result<IngestWriteResponse> decode_ingest_write_response(std::string body) {
    auto obj = JsonObjectReader::parse(std::move(body));
    if (!obj) return std::move(obj).take_error();
    auto ok = obj->get_bool("ok");
    if (!ok) return std::move(ok).take_error();
    auto snapshot = obj->get_optional_bool("snapshot_ok");
    if (!snapshot) return std::move(snapshot).take_error();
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
    // Copies both strings, because the view that holds the body ends with this function.
    return PresignedUpload{put_url.str(), s3_key.str()};
}

boost::asio::awaitable<Result<PresignedUpload>> request_presigned_upload(IngestClient client, std::string path,
                                                                         Json body, std::string invalid_reply) {
    std::string url = client.url(path);
    Result<HttpResponse> r = co_await post_json_with_retry(std::move(client), std::move(url), std::move(body));
    if (!r.ok()) co_return std::move(r).take_error();
    co_return parse_presign_response(std::move(r->body), invalid_reply);
}

IngestBatchIdHash::IngestBatchIdHash(std::string_view key, std::string_view table) : table_(table) {
    static constexpr char zero[1] = {0};
    // The zero bytes mark where key and table end: without them key "ab" with table "c" would hash
    // like key "a" with table "bc". The view needs its explicit length, as a C string would stop
    // at the zero.
    hash_.update(key).update(std::string_view(zero, 1)).update(table).update(std::string_view(zero, 1));
}

std::string IngestBatchIdHash::id() {
    std::string out = "ingest:";
    // Uses the object's own copy of the name, as the constructor's view may be gone by now.
    out += table_;
    out += ':';
    out += hash_.hex_digest();
    return out;
}

std::string ingest_batch_id(std::string_view key, std::string_view table, std::string_view payload) {
    IngestBatchIdHash h(key, table);
    h.update(payload);
    return h.id();
}

}  // namespace velmora
