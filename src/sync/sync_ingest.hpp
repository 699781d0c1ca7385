#pragma once
// The ingest requests that a sync makes, behind one narrow interface: the
// real one goes through the shared ingest client, and tests put a recorder
// in its place to fail any single step of a replay.

#include <utility>  // before Asio's awaitable.hpp (GCC 12)

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "files/held_folder.hpp"
#include "json/json_write.hpp"
#include "basics/result.hpp"
#include "socket/sdk_message.hpp"
#include "sync_state/replay_ingest.hpp"

namespace velmora {

// What a re-registration gives the replay.
struct SyncInitReply {
    std::uint32_t generation = 0;
    std::string storage_key;
};

// Batches (post_batch_text, and post_batch_body for a body kept on disk)
// and snapshots (post_snapshot) go as every replayer of a run sends them (sync_state/replay_ingest.hpp).
class SyncIngest : public ReplayIngest {
public:

    // /ingest/init with everything but the run id taken from the init record.
    virtual boost::asio::awaitable<Result<SyncInitReply>> init_run(const std::string& run_id,
                                                                   const InitMessage& init) = 0;
    virtual boost::asio::awaitable<Status> post_config(const std::string& run_id, const Json& config,
                                                       const std::optional<Json>& metric_definitions) = 0;
    // The file is `relative` below the run folder, reached without
    // following a link.
    virtual boost::asio::awaitable<Status> upload_console_log(const std::string& run_id,
                                                              const std::string& storage_key,
                                                              const HeldFolder& run_dir,
                                                              const std::filesystem::path& relative) = 0;
    virtual boost::asio::awaitable<Status> upload_git_diff(const std::string& run_id,
                                                           const std::string& storage_key,
                                                           const HeldFolder& run_dir,
                                                           const std::filesystem::path& relative) = 0;
    virtual boost::asio::awaitable<Status> post_stop(const std::string& run_id, const Json& event) = 0;
};

}  // namespace velmora
