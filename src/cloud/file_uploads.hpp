#pragma once
// Uploads of a run's console log (files/output.log) and git diff
// (files/diff.patch) to object storage: presign, PUT, register.

#include <filesystem>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "cloud/ingest_client.hpp"
#include "common/result.hpp"

namespace velmora {

boost::asio::awaitable<Status> upload_console_log(IngestClient client, std::string run_id,
                                                  std::string storage_key, std::filesystem::path path);

boost::asio::awaitable<Status> upload_git_diff(IngestClient client, std::string run_id,
                                               std::string storage_key, std::filesystem::path path);

// Reads a whole file on the blocking pool; the error is the system's text.
boost::asio::awaitable<Result<std::string>> read_file_bytes(std::filesystem::path path);

}  // namespace velmora
