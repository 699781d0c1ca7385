#pragma once
// The write gate: the service pauses writes now and then, answering 503
// with a Retry-After. Callers that must not write during a pause go through
// here: a POST that hands every 503 back, a wrapper that waits pauses out
// within a 600 s budget and stops promptly when cancelled, the write-status
// check, and the reader of the run cleanup reply.

#include <chrono>
#include <string>
#include <utility>  // std::exchange, which Asio's awaitable.hpp uses unincluded

#include <boost/asio/awaitable.hpp>

#include "cloud/ingest_client.hpp"
#include "async/cancel.hpp"
#include "json/json_write.hpp"
#include "basics/result.hpp"

namespace velmora {

inline constexpr std::chrono::seconds kWriteGateBudget{600};

// Up to four attempts on transport failures, 429 and 5xx other than 503;
// returns 2xx, 503 and other statuses at once, unread.
boost::asio::awaitable<Result<HttpResponse>> post_once_with_retry(IngestClient client, std::string url,
                                                                  Json body, std::string label);

// The 2xx response, waiting out 503 pauses within the budget. `cancel` is
// checked before every pass, after every reply and before every wait slice
// of at most 1 s.
boost::asio::awaitable<Result<HttpResponse>> with_write_gate_retry(IngestClient client, std::string url,
                                                                   Json body, std::string label,
                                                                   const CancelToken* cancel);

// POST {} to /ingest/write-status through the gate ("Write-gate check").
boost::asio::awaitable<Status> check_write_gate(IngestClient client, const CancelToken* cancel);

// The boolean `deleted` of a run cleanup reply.
Result<bool> parse_cleanup_response(const HttpResponse& response);

}  // namespace velmora
