#pragma once
// `export wandb`: lists a W&B project's runs, filters them, and prints a dry
// run or mirrors each unfinished run into the output folder, several at a
// time, under the export checkpoint.

#include <utility>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "files/held_folder.hpp"
#include "basics/result.hpp"
#include "export_wandb/export_wandb_args.hpp"
#include "export_wandb/wandb_records.hpp"

namespace velmora {

// The table and closing lines of a dry run, exactly as printed.
std::string format_export_dry_run(const std::vector<WandbRun>& runs, const ExportWandbArgs& args);

// A display name cut for the table: more than 20 bytes become the first 17
// (back to a whole character) and "...".
std::string dry_run_name_cell(const std::string& name);

// Whether `project`'s `run` still needs exporting into `output_dir`: its
// stored phase is not "finished", or its run.json is not in its own folder.
class ExportCheckpoint;
bool keep_unfinished_export_run(ExportCheckpoint& checkpoint, const HeldFolder& output_dir,
                                std::string_view project, const WandbRun& run);

boost::asio::awaitable<Status> run_wandb_export(ExportWandbArgs args);

}  // namespace velmora
