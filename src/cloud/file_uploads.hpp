#pragma once
// Uploads of a run's console log (files/output.log) and git diff
// (files/diff.patch) to object storage: presign, PUT, register.

#include <filesystem>
#include <string>
#include <utility>  // std::exchange, which Asio's awaitable.hpp uses unincluded

#include <boost/asio/awaitable.hpp>

#include "cloud/ingest_client.hpp"
#include "files/held_folder.hpp"
#include "basics/result.hpp"

namespace velmora {

// The file is `relative` below `folder` (files/output.log, files/diff.patch
// below a run folder), reached without following a link at any part.
boost::asio::awaitable<Status> upload_console_log(IngestClient client, std::string run_id, std::string storage_key,
                                                  HeldFolder folder, std::filesystem::path relative);

boost::asio::awaitable<Status> upload_git_diff(IngestClient client, std::string run_id, std::string storage_key,
                                               HeldFolder folder, std::filesystem::path relative);

}  // namespace velmora
