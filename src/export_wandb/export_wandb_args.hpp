#pragma once
// The parsed options of `export wandb`. The command line builds them; the
// export reads them, so they live with the export.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// The host of W&B's public API: the default `--base-url`.
inline constexpr std::string_view kWandbApiHost = "api.wandb.ai";

// `velmora export wandb --entity E --project P ...`: the fields in help order.
struct ExportWandbArgs {
    std::string entity;
    std::string project;
    std::string output = "./wandb-export";  // a path: bytes kept as given
    std::optional<std::string> api_key;
    std::string base_url = "https://api.wandb.ai";
    std::uint64_t concurrency = 10;
    std::optional<std::string> started_after;
    std::optional<std::uint64_t> limit;
    bool include_media = false;
    std::optional<std::string> run;
    bool execute = false;
};

}  // namespace velmora
