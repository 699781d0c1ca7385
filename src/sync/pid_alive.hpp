#pragma once
// Whether the reporter recorded for a run is still running. A live reporter
// owns its run directory, so sync must leave the run alone.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// True when `pid` is a live process that may be the reporter of run
// `run_id`. Not alive: a pid of 0 or below (signal 0 to those reaches a
// whole process group), a process that does not answer signal 0, a zombie,
// and a process whose command line shows it is something else (the pid was
// reused). EPERM counts as alive. When /proc tells nothing, the signal
// decides.
bool reporter_pid_alive(std::int32_t pid, std::string_view run_id);

// The decision on /proc facts, apart from the system so it can be tested.
// `state` is the one-letter state of /proc/PID/stat, `cmdline` the NUL-split
// arguments; either may be unknown.
bool proc_facts_say_reporter(std::optional<char> state,
                             const std::optional<std::vector<std::string>>& cmdline,
                             std::string_view run_id);

// Splits the bytes of /proc/PID/cmdline into its arguments.
std::vector<std::string> split_cmdline(std::string_view raw);

}  // namespace velmora
