#pragma once
// What an import would do, read from the export folder alone: no key, no
// network, no checkpoint. Printed on standard output; warnings on standard
// error. They fail only on a run whose history cannot be read, naming it.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "basics/result.hpp"
#include "import_wandb/run_metadata.hpp"

namespace velmora {

// Same rule as format_row_count: "{:.1}M", "{:.1}K" or the plain number.
std::string format_count_compact(std::uint64_t n);

// Row counts per project, the method's requests and a time estimate.
Status print_import_dry_run(const std::vector<WandbImportRun>& runs, std::string_view method,
                            std::uint64_t concurrency, bool direct);

// The first `limit` runs: files, columns, counts, sample lines and the
// payloads their import would send.
Status print_import_inspection(const std::vector<WandbImportRun>& runs, std::uint64_t limit);

// Rows and storage scaled from a size-spread sample of at most 200 files.
Status estimate_import_size(const std::vector<WandbImportRun>& runs);

}  // namespace velmora
