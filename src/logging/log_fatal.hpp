#pragma once
// Fatal internal failures: the runtime cannot be built, a logger is
// installed twice, an invariant breaks. They print a diagnostic and end the
// process with status 101. A hook lets the import job's error reporting
// send the failure on before the process goes.

#include <functional>
#include <string_view>

namespace velmora {

inline constexpr int kFatalExitStatus = 101;

// Prints "fatal error: <what>" on standard error, runs the hook, exits 101.
[[noreturn]] void fatal_error(std::string_view what);

// Called with the failure's text before the process ends; the hook must not
// call fatal_error itself. Replaces any earlier hook.
void set_fatal_hook(std::function<void(std::string_view)> hook);

}  // namespace velmora
