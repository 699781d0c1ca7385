#pragma once
// Readers of W&B's GraphQL replies (the `data` member), one per query.
// Pure functions: the queries in client.hpp send and page, these read.

#include <optional>
#include <string>
#include <vector>

#include "common/json_write.hpp"
#include "common/result.hpp"
#include "export_wandb/types.hpp"

namespace velmora {

// Never fails: missing or mistyped members take their defaults.
WandbRun parse_wandb_run_node(const Json& node);

// One Runs reply. `sent_cursor` is the cursor of the request: a reply that
// hands it back as the next one would page for ever and fails instead.
Result<WandbRunsPage> read_wandb_runs_page(const Json& data, const std::optional<std::string>& sent_cursor);

// A file node as a WandbFile; a node with neither URL fails.
Result<WandbFile> parse_wandb_file_node(const Json& node);

// One RunFiles reply.
struct WandbFilesPage {
    std::vector<WandbFile> files;
    bool has_next = false;
    std::string cursor;  // of the page's last edge
    bool no_connection = false;  // `files` was null and the run has no files
};
Result<WandbFilesPage> read_wandb_files_page(const Json& data);

// One RunFileByName reply: the node named `name`, if any.
Result<std::optional<WandbFile>> read_wandb_file_lookup(const Json& data, const std::string& name);

// One ParquetHistory reply: the string segment URLs in order.
std::vector<std::string> read_parquet_history_urls(const Json& data);

}  // namespace velmora
