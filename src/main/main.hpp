#pragma once

namespace velmora {

// Builds the runtime, runs the command and returns the process's exit status.
int main_entry(int argc, char** argv);

}  // namespace velmora
