#pragma once
// The parsed options of `import wandb`. The command line builds them; the
// import reads them, so they live with the import.

#include <cstdint>
#include <optional>
#include <string>

namespace velmora {

// `velmora import wandb SOURCE_DIR [options]`: the fields in help order.
struct ImportWandbArgs {
    std::string source_dir;  // a path: bytes kept as given
    std::optional<std::string> host;
    std::optional<std::string> api_key;
    std::string method = "pipeline";  // free text: the driver decides what it means
    std::uint64_t concurrency = 20;
    std::optional<std::string> project;
    std::optional<std::string> run;
    std::optional<std::uint64_t> sample;
    bool dry_run = false;
    bool inspect = false;
    bool estimate = false;
    std::uint64_t limit = 5;
    bool direct = false;
    std::optional<std::uint64_t> timeout;  // seconds
    std::optional<std::string> started_after;
    bool legacy = false;
};

}  // namespace velmora
