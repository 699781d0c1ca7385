#pragma once
// Run registration as the loop sees it: the checks of a resume reply, what a
// registration changes in the run state and `velmora-metadata.json`.
// (`init.status`, the SDK's feedback, is written by reporter/init_status.hpp.)

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/json_write.hpp"
#include "common/result.hpp"
#include "reporter/init_status.hpp"
#include "reporter/run_state.hpp"

namespace velmora {

// The generation of a resume reply: an integer from 0 to 4294967295.
Result<std::uint32_t> parse_resume_generation(const Json& reply, const std::string& run_id);
// The storage key of a resume reply: any JSON string.
Result<std::string> parse_resume_storage_key(const Json& reply, const std::string& run_id);

// A step from a resume reply: negative gives 0, a fraction is truncated,
// beyond 64 bits gives the largest value. None when it is not a number.
std::optional<std::uint64_t> resume_step(const Json& value);

// Applies a checked resume reply: generation and key (not yet durable),
// steps, metric names, registered.
void apply_resume_reply(RunState& state, const Json& reply, std::uint32_t generation,
                        std::string storage_key);

// Puts `generation` and `storage_key` into files/velmora-metadata.json (kept
// members stay in place, a damaged file starts afresh) and marks them
// durable. True when they are on disk.
bool persist_generation_metadata(const std::filesystem::path& run_dir, const std::string& run_id,
                                 RunState& state);

inline constexpr const char* kMetadataNotDurableLine =
    "generation/storage metadata is not durable yet; WAL compaction paused";

}  // namespace velmora
