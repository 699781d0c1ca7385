#pragma once
// Run registration as the loop sees it: the checks of a resume reply, what a
// registration changes in the run state and `velmora-metadata.json`.
// (`init.status`, the SDK's feedback, is written by reporter/init_status.hpp.)

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "files/held_folder.hpp"
#include "json/json_view.hpp"
#include "json/json_write.hpp"
#include "basics/result.hpp"
#include "reporter/background_task.hpp"
#include "reporter/init_status.hpp"
#include "reporter/run_state.hpp"

namespace velmora {

// The generation of a resume reply: an integer from 0 to 4294967295.
Result<std::uint32_t> parse_resume_generation(JsonNode reply, const std::string& run_id);
// The storage key of a resume reply: any JSON string.
Result<std::string> parse_resume_storage_key(JsonNode reply, const std::string& run_id);

// A step from a resume reply: negative gives 0, a fraction is truncated,
// beyond 64 bits gives the largest value. None when it is not a number.
std::optional<std::uint64_t> resume_step(JsonNode value);

// Applies a checked resume reply: generation and key (not yet durable),
// steps, metric names, registered.
void apply_resume_reply(RunState& state, JsonNode reply, std::uint32_t generation, std::string storage_key);

// Puts `generation` and `storage_key` into files/velmora-metadata.json (kept
// members stay in place, a damaged file starts afresh) and marks them
// durable. True when they are on disk.
bool persist_generation_metadata(const HeldFolder& run_dir, const std::string& run_id,
                                 RunState& state);

// The /ingest/init inputs from the run state, as the run start takes them.
RunStartParams run_start_params(const std::string& run_id, const RunState& state);

// Starts the run start task unless one is running: by the resume mode, a
// resume lookup and/or an init, reporting InitSucceeded, ResumeSucceeded or
// InitFailed.
void spawn_run_start(const std::string& run_id, RunState& state, const TaskEnv& env);

// The run start decision itself (the task's body).
boost::asio::awaitable<ReporterTaskResult> run_start(ReporterIngest& ingest,
                                                     const RunStartParams& params);

void apply_init_succeeded(const task_result::InitSucceeded& r, TaskResultContext& ctx,
                          RunState& state);
void apply_resume_succeeded(const task_result::ResumeSucceeded& r, TaskResultContext& ctx,
                            RunState& state);
void apply_init_failed(const task_result::InitFailed& r, TaskResultContext& ctx, RunState& state);

inline constexpr const char* kMetadataNotDurableLine =
    "generation/storage metadata is not durable yet; WAL compaction paused";

}  // namespace velmora
