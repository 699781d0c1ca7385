#pragma once
// Readers of W&B's GraphQL replies (the `data` member), one per query, read
// in place. Pure functions: the queries in client.hpp send and page, these
// read.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json_view.hpp"
#include "basics/result.hpp"
#include "export_wandb/wandb_records.hpp"

namespace velmora {

// The most runs, and files, one reply may list: a hundred times the page
// each query asks for (100 runs, 500 files). A record held costs hundreds of
// bytes where its edge may be two ("{}"): a reply of more is refused before
// its records outgrow the reply many times over.
inline constexpr std::size_t kMaxWandbRunsPerReply = 10000;
inline constexpr std::size_t kMaxWandbFilesPerReply = 50000;

// Never fails: missing or mistyped members take their defaults (a node that
// is none is read as null).
WandbRun parse_wandb_run_node(JsonNode node);

// One Runs reply. `sent_cursor` is the cursor of the request: a reply that
// hands it back as the next one would page for ever and fails instead.
Result<WandbRunsPage> read_wandb_runs_page(JsonNode data, const std::optional<std::string>& sent_cursor);

// A file node as a WandbFile; a node with neither URL fails.
Result<WandbFile> parse_wandb_file_node(JsonNode node);

// One RunFiles reply.
struct WandbFilesPage {
    std::vector<WandbFile> files;
    bool has_next = false;
    std::string cursor;  // of the page's last edge
    bool no_connection = false;  // `files` was null and the run has no files
};
Result<WandbFilesPage> read_wandb_files_page(JsonNode data);

// One RunFileByName reply: the node named `name`, if any.
Result<std::optional<WandbFile>> read_wandb_file_lookup(JsonNode data, const std::string& name);

// One ParquetHistory reply: the string segment URLs in order.
std::vector<std::string> read_parquet_history_urls(JsonNode data);

// Whether `text` is one JSON value as the library's parser takes it, read
// in place and kept nowhere.
bool is_json_text(std::string_view text);

}  // namespace velmora
