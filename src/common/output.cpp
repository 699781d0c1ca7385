/*
 * Writes text to a stdio stream and flushes it at once, reporting failure as a Status.
 */
#include "common/output.hpp"
#include "common/file_error.hpp"

#include <cerrno>
#include <string>

namespace velmora {

Status write_text(std::FILE* out, std::string_view text) {
    // A stale errno must not be reported; a failure that sets none becomes EIO.
    errno = 0;
    if ((!text.empty() && std::fwrite(text.data(), 1, text.size(), out) != text.size()) || std::fflush(out) != 0) {
        const int code = errno != 0 ? errno : EIO;
        std::clearerr(out);
        return file_error(Error::os(code), "write", out == stdout ? "standard output" : "standard error");
    }
    return ok_status();
}

Status write_stdout(std::string_view text) { return write_text(stdout, text); }

void write_line(std::FILE* out, std::string_view line) {
    // Joined first so that text and line break go out in one write. A failure is dropped.
    std::string text;
    text.reserve(line.size() + 1);
    text.append(line);
    text += '\n';
    (void)write_text(out, text);
}

}  // namespace velmora
