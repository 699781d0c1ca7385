#pragma once
// The requests with which a replayer of a run's leftovers (sync, or a
// reporter taking the run over) completes them, behind one narrow
// interface: each replayer puts its own client behind it, tests a fake.

#include <utility>  // before Asio's awaitable.hpp (GCC 12)

#include <boost/asio/awaitable.hpp>
#include <string>

#include "json/json_write.hpp"
#include "basics/result.hpp"

namespace velmora {

class ReplayIngest {
public:
    virtual ~ReplayIngest() = default;
    // One /ingest/batch body exactly as it was kept on disk.
    virtual boost::asio::awaitable<Status> post_batch_body(const Json& body) = 0;
    // One /ingest/batch body already written as compact JSON text, posted
    // as it stands.
    virtual boost::asio::awaitable<Status> post_batch_text(std::string body_text) = 0;
    // /ingest/snapshot with the snapshot itself as the body.
    virtual boost::asio::awaitable<Status> post_snapshot(const Json& snapshot) = 0;
};

}  // namespace velmora
