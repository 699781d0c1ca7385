#pragma once
// `sync --all`: every run directory of the run-data folder, one after the
// other, with a count of what happened to them.

#include <utility>  // before Asio's awaitable.hpp (GCC 12)

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>

#include "files/held_folder.hpp"
#include "basics/result.hpp"
#include "sync/sync_run.hpp"

namespace velmora {

struct SyncAllTally {
    std::uint32_t synced = 0;
    // already synced, reporter alive, busy, finished cleanly, another user's link
    std::uint32_t skipped = 0;
    std::uint32_t failed = 0;
};

// A candidate is a directory (or a link to one) whose name begins with
// "run-" and which holds files/velmora-metadata.json. Anyone who can write
// in the folder can plant a link there, to have another user's run synced
// (its state files written, its files uploaded) under this user's key: a
// link is followed only when this user or root owns it, and another user's
// is skipped with a line naming it. A failed run is logged and the scan
// goes on. Fails only when the folder cannot be listed.
boost::asio::awaitable<Result<SyncAllTally>> sync_all_runs(HeldFolder run_data_dir,
                                                           const SyncIngestFactory& make_ingest);

}  // namespace velmora
