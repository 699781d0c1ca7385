#pragma once
// Carries out an import once the runs are chosen and the services checked:
// a producer starts one conversion per run (history to TSV on the blocking
// pool), converted runs wait in a bounded channel, and each is uploaded by
// a task of its own that holds an upload permit. A progress line, a Ctrl-C
// watcher and a closing summary go with it.
//
// Memory stays bounded whatever the folder's size, the runs' length or the
// concurrency: converted lines wait in temporary files (the pipeline's
// spools, the direct method's insert bodies), and what history is in memory
// at one time, conversions' read buffers and batches on their way out,
// shares one fixed budget (HistoryMemory). At most min(processors,
// concurrency) conversions run, 2 x concurrency converted runs wait, and
// `concurrency` uploads, because the next converted run is taken only once
// an upload permit is free.

#include <utility>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "cloud/ingest_client.hpp"
#include "basics/result.hpp"
#include "import_wandb/clickhouse_client.hpp"
#include "import_wandb/import_checkpoint.hpp"
#include "import_wandb/run_metadata.hpp"

namespace velmora {

// 999 -> "999", 1000 -> "1.0K", 1500000 -> "1.5M".
std::string format_row_count(std::uint64_t n);

// The on-disk size of a run's history part files; unreadable sizes count 0.
std::uint64_t run_files_total_size(const WandbImportRun& run);

// The runs without those the checkpoint records as finished, in order.
std::vector<WandbImportRun> skip_finished_import_run(std::vector<WandbImportRun> runs, ImportCheckpoint& checkpoint);

struct ImportSummary {
    std::uint64_t total = 0;  // runs left after dropping finished ones
    std::uint64_t succeeded = 0;
    std::uint64_t failed = 0;
    bool cancelled = false;
};

// The whole import; prints its summary on standard output. Fails only on a
// concurrency of 0; failed runs are counted in the summary.
boost::asio::awaitable<Result<ImportSummary>> run_wandb_dir_import(std::vector<WandbImportRun> runs,
                                                                   IngestClient ingest, std::string method,
                                                                   std::shared_ptr<ImportCheckpoint> checkpoint,
                                                                   std::shared_ptr<ClickHouseClient> clickhouse,
                                                                   std::uint64_t concurrency);

}  // namespace velmora
