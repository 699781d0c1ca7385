#pragma once
// Ending the process from inside a handler, for the few commands that print
// their own failure text (sync usage, login, verify) instead of returning an
// error. The runtime is not shut down and running tasks are not awaited.

namespace velmora {

// Flushes standard output and standard error, then exits with the status.
[[noreturn]] void exit_process(int status);

}  // namespace velmora
