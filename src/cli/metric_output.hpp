#pragma once
// Where metric data goes: standard output ("-") or a file, with the default
// file names and the "Wrote N bytes to PATH" notice. A file is replaced only
// once its new content is complete: a failed write leaves the old file whole.
// Data of any size passes through a file on its way, never through memory.

#include <sys/types.h>

#include <utility>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_write.hpp"
#include "common/result.hpp"
#include "common/signals.hpp"
#include "common/temp_file.hpp"

namespace velmora {

// A name safe in a file name: ASCII letters, digits, "-", "." and "_" stay,
// each run of other characters becomes one "_", "_" trimmed at both ends,
// "output" when nothing is left.
std::string output_file_slug(std::string_view name);

// The target of rendered metric data without --output: "-" for json and csv,
// "<stem>.arrows" for arrow_stream, "<stem>.<format>" otherwise.
std::string default_export_target(std::string_view format, std::string_view stem);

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

// Metric data on its way to `target` ("-": standard output) while it is
// made or downloaded. A regular file (or none) is filled beside the target
// and renamed into place; standard output and anything else (a FIFO, a
// device) get a temporary file, copied there once the data is complete.
// Either way the target sees nothing of data that failed halfway, and
// memory holds none of it. Dropped without commit(), the data goes and the
// target stays as it was.
class PendingOutput {
public:
    static Result<PendingOutput> begin(std::string target);

    PendingOutput(PendingOutput&& other) noexcept;
    PendingOutput& operator=(PendingOutput&&) = delete;
    PendingOutput(const PendingOutput&) = delete;
    PendingOutput& operator=(const PendingOutput&) = delete;
    ~PendingOutput();

    // Adds bytes at the end; a failure is for describe_failure.
    Status write(std::string_view bytes);
    // The file that holds the data, for a writer that opens it by name (the
    // HTTP client) instead of write().
    std::filesystem::path file() const;
    // The error that stopped the data, in words naming what the user can
    // act on: the target, or the temporary folder. Messages stay as they are.
    Error describe_failure(const Error& error) const;
    // The complete data to its target: copied to standard output without a
    // notice; copied to a FIFO or device, or renamed into place, with
    // "Wrote N bytes to PATH" on standard error.
    Status commit();

private:
    PendingOutput(std::string target, std::optional<FileReplacement> replacement, std::optional<TempFile> spool)
        : target_(std::move(target)), replacement_(std::move(replacement)), spool_(std::move(spool)) {}

    std::string target_;
    std::optional<FileReplacement> replacement_;  // a regular file (or none)
    std::optional<TempFile> spool_;               // anything else
};

// To "-" (standard output, no notice) or to the file, announced on standard
// error.
Status write_to_target(const std::string& target, std::string_view bytes);

// Pretty JSON: to standard output with a newline (no path or "-"), or the
// file without one.
Status write_json_output(const Json& value, const std::optional<std::string>& output);

}  // namespace velmora
