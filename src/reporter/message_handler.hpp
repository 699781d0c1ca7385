#pragma once
// Applies one decoded SDK message to the run state: updates fields, buffers
// values and histograms for the batch flush, writes the few files a message
// calls for and starts the tasks it needs. No message can end the reporter,
// and nothing is written back to the SDK.

#include <optional>

#include "files/held_folder.hpp"
#include "reporter/run_context.hpp"
#include "reporter/run_state.hpp"
#include "socket/sdk_message.hpp"

namespace velmora {

// The message may be moved from; a metric message keeps its values' room
// when handling does not keep them.
void handle_sdk_message(SdkMessage&& message, RunContext& ctx, std::optional<RunState>& state);

// The config payload sent and stored: the config when it is an object, an
// empty object otherwise.
Json config_payload(const RunState& state);
// The metric definitions as one object, or none when there are none.
std::optional<Json> metric_definitions_payload(const RunState& state);
// Writes .velmora-run-config-state.json; a failure is logged.
void persist_run_config_state(const HeldFolder& run_dir, const RunState& state);

}  // namespace velmora
