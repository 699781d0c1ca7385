#include "basics/exit_process.hpp"

#include <cstdio>
#include <cstdlib>

namespace velmora {

void exit_process(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    // _Exit, not exit: worker threads may still be running tasks, and static
    // destructors must not pull objects out from under them.
    std::_Exit(status);
}

}  // namespace velmora
