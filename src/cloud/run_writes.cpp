/*
 * Builds the JSON bodies of batch writes and sends a run's data, its stop and its snapshot.
 * Batches and other write bodies end in post_ingest_write_text, which posts finished text, decodes
 * the reply and turns a reply of ok=false into an error. The stop and the snapshot go to the timed
 * retry helper instead, and its status is handed back as it is. The coroutines take their
 * arguments by value, so each owns its data while it is suspended.
 */
#include "cloud/run_writes.hpp"

#include <fmt/format.h>

#include "cloud/ingest_replies.hpp"

namespace velmora {

namespace {

// Shared by both builders, so their bodies have the same members in the same order. The scalar
// members are written even when their text is empty.
Json batch_body_value(std::string_view run_id, std::uint32_t generation, std::string_view scalar_tsv,
                      std::string scalar_id, std::string_view histogram_tsv, std::string histogram_id,
                      const std::optional<BatchCounts>& counts) {
    Json body = Json::object();
    body["run_id"] = run_id;
    body["generation"] = generation;
    body["datapoints_tsv"] = scalar_tsv;
    body["datapoints_batch_id"] = std::move(scalar_id);
    // The text decides for both members: with no histogram rows the id is left out too, whatever
    // histogram_id holds.
    if (!histogram_tsv.empty()) {
        body["histograms_tsv"] = histogram_tsv;
        body["histograms_batch_id"] = std::move(histogram_id);
    }
    if (counts) {
        body["buffered_step_count"] = counts->buffered_step_count;
        body["scalar_row_count"] = counts->scalar_row_count;
        body["scalar_bytes"] = counts->scalar_bytes;
        body["histogram_row_count"] = counts->histogram_row_count;
        body["histogram_bytes"] = counts->histogram_bytes;
    }
    return body;
}

}  // namespace

Json build_ingest_batch_body(const std::string& run_id, const std::string& storage_key,
                             std::uint32_t generation, const std::string& scalar_tsv,
                             const std::string& histogram_tsv, const std::optional<BatchCounts>& counts) {
    // Each id is computed from storage_key, a label and the exact text sent; run_id only goes into
    // the body. Without histogram rows no id is computed.
    return batch_body_value(run_id, generation, scalar_tsv, ingest_batch_id(storage_key, "datapoints_raw", scalar_tsv),
                            histogram_tsv,
                            histogram_tsv.empty() ? std::string()
                                                  : ingest_batch_id(storage_key, "histograms_raw", histogram_tsv),
                            counts);
}

Json build_ingest_batch_body(const BatchBodyWriter& written, std::string_view run_id, std::uint32_t generation,
                             const std::optional<BatchCounts>& counts) {
    return batch_body_value(run_id, generation, written.scalar_rows(), written.datapoints_batch_id(),
                            written.histogram_rows(), written.histograms_batch_id(), counts);
}

// Parameters live until a coroutine ends, so the row texts must be released by hand before the
// post is awaited. Swapping with an empty string gives the buffer up, which clear() need not do.
boost::asio::awaitable<Status> post_ingest_batch(IngestClient client, std::string run_id,
                                                 std::string storage_key, std::uint32_t generation,
                                                 std::string scalar_tsv, std::string histogram_tsv,
                                                 std::optional<BatchCounts> counts) {
    std::string body;
    {
        // The block destroys the writer before the request starts, so nothing it still holds lives
        // through the sending.
        BatchBodyWriter writer;
        writer.write(run_id, storage_key, generation, scalar_tsv, histogram_tsv, counts);
        body = writer.take_text();
    }
    // The rows are in the body now: a large batch is held once while it is
    // sent, not three times.
    std::string().swap(scalar_tsv);
    std::string().swap(histogram_tsv);
    co_return co_await post_ingest_write_text(std::move(client), "/ingest/batch", std::move(body));
}

boost::asio::awaitable<Status> post_ingest_write(IngestClient client, std::string path, Json body) {
    co_return co_await post_ingest_write_text(std::move(client), std::move(path), json_compact(body));
}

boost::asio::awaitable<Status> post_ingest_write_text(IngestClient client, std::string path, std::string body_text) {
    // Built before client is moved away. It is a separate string because path is still needed for
    // the messages below.
    std::string url = client.url(path);
    Result<HttpResponse> r =
        co_await post_json_text_with_retry(std::move(client), std::move(url), std::move(body_text));
    if (!r.ok()) co_return std::move(r).take_error();
    Result<IngestWriteResponse> reply = decode_ingest_write_response(std::move(r->body));
    if (!reply.ok())
        co_return Error::msg(fmt::format("Invalid {} response: {}", path, decoding_error_text(reply.error())));
    // reply.ok() above says that the reply could be decoded; reply->ok is the service's own flag
    // in it. A well-formed reply can therefore still be a failed write.
    if (!reply->ok) co_return Error::msg(fmt::format("{} returned ok=false", path));
    co_return ok_status();
}

boost::asio::awaitable<Status> post_run_stop(IngestClient client, std::string run_id, Json stop) {
    Json body = Json::object();
    body["run_id"] = std::move(run_id);
    body["stop"] = std::move(stop);
    co_return co_await post_json_with_retry_timed(std::move(client), "/ingest/stop", std::move(body));
}

boost::asio::awaitable<Status> post_run_snapshot(IngestClient client, Json snapshot) {
    co_return co_await post_json_with_retry_timed(std::move(client), "/ingest/snapshot", std::move(snapshot));
}

}  // namespace velmora
