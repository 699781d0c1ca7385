#pragma once
// Where metric data goes: standard output ("-") or a file, with the default
// file names and the "Wrote N bytes to PATH" notice. A file is replaced only
// once its new content is complete: a failed write leaves the old file whole.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "common/json_write.hpp"
#include "common/result.hpp"
#include "common/signals.hpp"

namespace velmora {

// A name safe in a file name: ASCII letters, digits, "-", "." and "_" stay,
// each run of other characters becomes one "_", "_" trimmed at both ends,
// "output" when nothing is left.
std::string output_file_slug(std::string_view name);

// The target of rendered metric data without --output: "-" for json and csv,
// "<stem>.arrows" for arrow_stream, "<stem>.<format>" otherwise.
std::string default_export_target(std::string_view format, std::string_view stem);

// The bytes as the whole file. A regular file (or none) is written beside the
// target and renamed into place; anything else that exists there (a FIFO, a
// device) is written directly.
Status replace_file_contents(const std::string& path, std::string_view bytes);

// A regular file (or none) about to be replaced: its new content goes to
// `temp`, created empty beside it, which commit_file_replacement renames over
// `target` (the linked file, when the path is a symbolic link) with the old
// file's mode, or the default one.
// Until then, Ctrl-C, SIGTERM or a closed terminal removes `temp` before the
// process ends by the signal as it would have.
struct FileReplacement {
    std::string target;
    std::string temp;
    mode_t mode = 0;
    int fd = -1;  // of `temp`, until commit or abandon
    SignalListener removes_temp_on_signal;
};

// Nothing when the path exists and is not a regular file: such a target is
// written directly.
Result<std::optional<FileReplacement>> begin_file_replacement(const std::string& path);
// Renames the complete temporary file into place; on failure it is removed.
Status commit_file_replacement(FileReplacement& r);
// Removes the temporary file; the target stays as it was.
void abandon_file_replacement(FileReplacement& r);

// To "-" (standard output, no notice) or to the file, announced on standard
// error.
Status write_to_target(const std::string& target, std::string_view bytes);

// Pretty JSON: to standard output with a newline (no path or "-"), or the
// file without one.
Status write_json_output(const Json& value, const std::optional<std::string>& output);

}  // namespace velmora
