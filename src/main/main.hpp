#pragma once
// The spine of the process: parses the command line (printing and exiting
// on help, version and usage errors), runs the chosen command on the runtime
// as the command table says, and maps its outcome to the exit status.

#include "basics/result.hpp"

namespace velmora {

// Builds the runtime, runs the command and returns the process's exit status.
int main_entry(int argc, char** argv);

// 0 on success; on an error writes "Error: " + its debug form to standard
// error and gives 1.
int report_main_result(const Status& outcome);

}  // namespace velmora
