/*
 * Asks for a presigned upload, puts a file there, and has the service load it into a point table.
 * The three coroutines are separate calls that share no state: the caller runs them in order,
 * carries the put URL from the first reply to the upload, and names the run, key and table again
 * in the commit.
 */
#include "cloud/bulk_upload.hpp"

#include <fmt/format.h>

#include "cloud/run_writes.hpp"

namespace velmora {

std::string_view bulk_table_name(BulkTable table) {
    // Any value other than Datapoints gives the histogram name, so a new table needs a branch of
    // its own here.
    return table == BulkTable::Datapoints ? "datapoints_raw" : "histograms_raw";
}

boost::asio::awaitable<Result<PresignedUpload>> presign_bulk_upload(IngestClient client, std::string run_id,
                                                                    std::string storage_key,
                                                                    std::string content_type, BulkTable table) {
    Json body = Json::object();
    body["run_id"] = std::move(run_id);
    body["storage_key"] = std::move(storage_key);
    body["content_type"] = std::move(content_type);
    body["table"] = bulk_table_name(table);
    body["format"] = "parquet";
    co_return co_await request_presigned_upload(std::move(client), "/ingest/bulk/presign", std::move(body),
                                                "Invalid presign response");
}

boost::asio::awaitable<Status> upload_bulk_file(IngestClient client, std::string put_url, std::string content_type,
                                                const TempFile& file) {
    // Each attempt reads the file through a copy of its descriptor: it has
    // no name to open it by again.
    std::filesystem::path shown("a temporary file in " + temp_folder().string());
    // The file is held by reference and the coroutine starts only when awaited, so the caller's
    // object must be alive from then to the last attempt.
    co_return co_await put_presigned_open_file_with_retry(std::move(client), std::move(put_url),
                                                          std::move(content_type), file.fd(), std::move(shown),
                                                          file.size());
}

boost::asio::awaitable<Status> commit_bulk_upload(IngestClient client, std::string run_id, std::string storage_key,
                                                  std::uint32_t generation, std::uint64_t row_count,
                                                  BulkTable table, std::string batch_id) {
    Json body = Json::object();
    body["run_id"] = std::move(run_id);
    body["storage_key"] = std::move(storage_key);
    body["generation"] = generation;
    // The count is the caller's figure, sent as given and not compared with the file.
    body["row_count"] = row_count;
    body["table"] = bulk_table_name(table);
    body["format"] = "parquet";
    body["batch_id"] = std::move(batch_id);
    co_return co_await post_ingest_write(std::move(client), "/ingest/bulk", std::move(body));
}

}  // namespace velmora
