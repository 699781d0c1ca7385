#pragma once
// What the reporter's loop writes into the log: the SDK's frames of the five
// logged types, and the compacted log after a confirmed flush.

#include <string_view>

#include "basics/result.hpp"
#include "reporter/run_state.hpp"
#include "socket/sdk_message.hpp"
#include "wal/wal.hpp"

namespace velmora {

// Queues one socket frame (its payload as received; the caller keeps it
// alive until the log is flushed). Nothing before the first init. A value or
// update frame that finds the log empty is preceded by an init record built
// from the run state, and a value frame also by the registered names.
Status append_frame_to_wal(Wal& wal, const RunState* state, const SdkMessage& message,
                           std::string_view payload);

// The records that stand for what the run state has not had confirmed:
// init, the buffered values (with a names record wherever the names
// change), the histograms and a pending update. Empty when nothing is
// buffered, no run field is dirty and no values wait in the log.
std::string compacted_wal_contents(const RunState& state);

// Replaces the log by its compacted contents (sibling file, then rename).
// Values that wait in the log only (reporter/wal_spill.hpp) are kept after
// them, and the spill then starts where they do.
Status rewrite_wal(Wal& wal, RunState& state);

}  // namespace velmora
