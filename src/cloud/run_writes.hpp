#pragma once
// The requests that carry a registered run's data and its end:
// /ingest/batch (TSV rows labelled with batch ids), the write-post reply
// check shared with /ingest/bulk, and /ingest/stop.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>  // std::exchange, which Asio's awaitable.hpp uses unincluded

#include <boost/asio/awaitable.hpp>

#include "cloud/batch_body.hpp"
#include "cloud/ingest_client.hpp"
#include "json/json_write.hpp"
#include "basics/result.hpp"

namespace velmora {

// The /ingest/batch body: run_id, generation, datapoints_tsv and its batch
// id always; histograms_tsv and its id when the text is not empty; the
// counts when given.
Json build_ingest_batch_body(const std::string& run_id, const std::string& storage_key,
                             std::uint32_t generation, const std::string& scalar_tsv,
                             const std::string& histogram_tsv, const std::optional<BatchCounts>& counts);
// The same value for the body a writer (keeping its rows) has just written,
// with the batch ids it computed.
Json build_ingest_batch_body(const BatchBodyWriter& written, std::string_view run_id, std::uint32_t generation,
                             const std::optional<BatchCounts>& counts);

boost::asio::awaitable<Status> post_ingest_batch(IngestClient client, std::string run_id,
                                                 std::string storage_key, std::uint32_t generation,
                                                 std::string scalar_tsv, std::string histogram_tsv,
                                                 std::optional<BatchCounts> counts);

// POST a write body to base_url + path and check the IngestWriteResponse.
boost::asio::awaitable<Status> post_ingest_write(IngestClient client, std::string path, Json body);
// The same with the body already written as compact JSON text (a
// BatchBodyWriter's), sent as it stands.
boost::asio::awaitable<Status> post_ingest_write_text(IngestClient client, std::string path, std::string body_text);

// POST {run_id, stop} to /ingest/stop with the timed policy.
boost::asio::awaitable<Status> post_run_stop(IngestClient client, std::string run_id, Json stop);

// POST the snapshot object, unwrapped, to /ingest/snapshot with the timed policy.
boost::asio::awaitable<Status> post_run_snapshot(IngestClient client, Json snapshot);

}  // namespace velmora
