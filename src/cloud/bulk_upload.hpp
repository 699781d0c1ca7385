#pragma once
// Bulk loads of a run's history: the rows travel as a file to object storage
// (presign, PUT) and the service is then told to load it into a point table.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>  // std::exchange, which Asio's awaitable.hpp uses unincluded

#include <boost/asio/awaitable.hpp>

#include "cloud/ingest_client.hpp"
#include "cloud/ingest_replies.hpp"
#include "basics/result.hpp"
#include "files/temp_file.hpp"

namespace velmora {

enum class BulkTable { Datapoints, Histograms };

// "datapoints_raw" / "histograms_raw".
std::string_view bulk_table_name(BulkTable table);

boost::asio::awaitable<Result<PresignedUpload>> presign_bulk_upload(IngestClient client, std::string run_id,
                                                                    std::string storage_key,
                                                                    std::string content_type, BulkTable table);

// PUTs the whole file, streamed from it; it must outlive the upload.
boost::asio::awaitable<Status> upload_bulk_file(IngestClient client, std::string put_url, std::string content_type,
                                                const TempFile& file);

boost::asio::awaitable<Status> commit_bulk_upload(IngestClient client, std::string run_id, std::string storage_key,
                                                  std::uint32_t generation, std::uint64_t row_count,
                                                  BulkTable table, std::string batch_id);

}  // namespace velmora
