/*
 * Writes and flushes text on standard output, turning a short write or failed flush into errno's
 * error, or EIO.
 */
#include "watch/watch_output.hpp"

#include <cerrno>
#include <cstdio>

namespace velmora {

Status write_stdout(std::string_view text) {
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
        int code = errno != 0 ? errno : EIO;
        std::clearerr(stdout);
        return Error::os(code);
    }
    return ok_status();
}

}  // namespace velmora
