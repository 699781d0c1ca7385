#pragma once
// The body of `import-job`: claim the job, build its clients from the
// claim and the environment, check ClickHouse, discover the runs, import
// them under the job's limits while the heartbeat watches for a
// cancellation, and report the job cancelled, failed or complete.

#include <utility>

#include <string>

#include <boost/asio/awaitable.hpp>

#include "basics/result.hpp"

namespace velmora {

inline constexpr std::string_view kAlreadyClaimed = "Import job has already been claimed";
inline constexpr std::string_view kClickHousePrefix = "WANDB_IMPORT_CLICKHOUSE";

// Success also when another executor had claimed the job already. The
// error is always a plain message.
boost::asio::awaitable<Status> run_import_job(std::string base_url, std::string job_id, std::string api_key);

}  // namespace velmora
