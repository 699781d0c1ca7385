#pragma once
// files/velmora-summary.json: the statistics of every metric the run logged.

#include <filesystem>
#include <string>

#include "files/held_folder.hpp"
#include "reporter/run_state.hpp"

namespace velmora {

// files/velmora-summary.json from the metric statistics and the SDK's
// summary values (a summary value replaces the statistics of its metric);
// nothing is written when both are empty.
void write_summary_file(const HeldFolder& run_dir, const RunState& state);
std::string summary_file_text(const RunState& state);

}  // namespace velmora
