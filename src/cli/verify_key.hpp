#pragma once
// Asks the ingest service whether an API key is valid and whose it is
// (/ingest/verify-key). Every way the exchange can end becomes either the
// decoded reply or one readable message; the login and verify commands
// print it and choose the exit status.

#include <optional>
#include <string>
#include <utility>  // std::exchange, which Asio's awaitable.hpp uses unincluded

#include <boost/asio/awaitable.hpp>

#include "net/http_client.hpp"
#include "basics/result.hpp"

namespace velmora {

// The service's answer. Absent and null members both have no value.
struct VerifyKeyResponse {
    std::optional<bool> ok;
    std::optional<std::string> org_name;  // "orgName"
};

// The decoded reply, or an error whose message is one line without a
// trailing full stop.
using VerifyOutcome = Result<VerifyKeyResponse>;

// One POST of "{}" with the Bearer key; no retries, no Cloudflare Access
// headers, nothing logged. `base_url` as configured (trailing "/" allowed).
boost::asio::awaitable<VerifyOutcome> verify_api_key(std::string api_key, std::string base_url);

// The same with the HTTP client's settings given (tests shorten the time-out).
boost::asio::awaitable<VerifyOutcome> verify_api_key_with(std::string api_key, std::string base_url,
                                                          HttpClientOptions options);

// Decodes a 2xx reply body strictly.
Result<VerifyKeyResponse> decode_verify_key_response(std::string body);

}  // namespace velmora
