#pragma once
// The reply types that recur across ingest endpoints, their strict decoding,
// and the ingest batch id that labels every metric or histogram batch. Every
// reply is read in place (JsonView): a reply of many small values costs a few
// times its text, where the JSON library's tree would cost tens of bytes a
// value.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>  // std::exchange, which Asio's awaitable.hpp uses unincluded

#include <boost/asio/awaitable.hpp>

#include "cloud/ingest_client.hpp"
#include "json/json_view.hpp"
#include "json/json_write.hpp"
#include "basics/result.hpp"
#include "basics/sha256.hpp"

namespace velmora {

// Reply of /ingest/init.
struct InitRunResponse {
    bool ok = false;
    std::uint32_t generation = 0;
    std::string external_id;  // "externalId"
    std::string storage_key;  // "storageKey"
};

// Reply of the write posts /ingest/batch and /ingest/bulk.
struct IngestWriteResponse {
    bool ok = false;
    std::optional<bool> snapshot_ok;  // absent and null: not reported
};

// What a presign request hands out.
struct PresignedUpload {
    std::string put_url;
    std::string s3_key;  // only ever logged
};

// Strict decoding: one JSON object, known members at most once and of the
// right type, required members present, nothing after the object.
Result<InitRunResponse> decode_init_run_response(std::string body);
Result<IngestWriteResponse> decode_ingest_write_response(std::string body);

// A presign reply: "{invalid_reply}: {cause}" when it is not JSON, then
// "Missing put_url in presign response" / "Missing s3_key in presign
// response" when either is not a string.
Result<PresignedUpload> parse_presign_response(std::string body, std::string_view invalid_reply);

// POSTs a presign request to base_url + path (post_json_with_retry) and reads
// its reply; a reply that is not JSON fails as "{invalid_reply}: {cause}".
boost::asio::awaitable<Result<PresignedUpload>> request_presigned_upload(IngestClient client, std::string path,
                                                                         Json body, std::string invalid_reply);

// "ingest:" + table + ":" + hex SHA-256 of key, 0, table, 0, payload.
std::string ingest_batch_id(std::string_view key, std::string_view table, std::string_view payload);

// The same id of a payload that comes in pieces, none of them held.
class IngestBatchIdHash {
public:
    IngestBatchIdHash(std::string_view key, std::string_view table);
    void update(std::string_view payload_piece) { hash_.update(payload_piece); }
    // The id; the object is spent afterwards.
    std::string id();

private:
    Sha256 hash_;
    std::string table_;
};

}  // namespace velmora
