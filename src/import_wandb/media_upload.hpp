#pragma once
// Uploads an imported run's audio and media files, one entry per call: the
// file is read whole, its properties sniffed from its bytes, and the bytes
// handed to the ingest client's media upload.

#include <utility>

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "cloud/ingest_client.hpp"
#include "basics/result.hpp"
#include "import_wandb/audio.hpp"
#include "import_wandb/media.hpp"

namespace velmora {

boost::asio::awaitable<Status> upload_run_audio(IngestClient client, std::string run_id, AudioEntry entry);

// `position` is the entry's place in the run's media list, the step of an
// entry the history never mentions.
boost::asio::awaitable<Status> upload_run_media(IngestClient client, std::string run_id, MediaEntry entry,
                                                std::uint64_t position);

}  // namespace velmora
