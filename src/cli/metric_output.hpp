#pragma once
// Where metric data goes: standard output ("-") or a file, with the default
// file names and the "Wrote N bytes to PATH" notice. A file is replaced only
// once its new content is complete: a failed write leaves the old file whole.

#include <optional>
#include <string>
#include <string_view>

#include "common/json_write.hpp"
#include "common/result.hpp"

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

// To "-" (standard output, no notice) or to the file, announced on standard
// error.
Status write_to_target(const std::string& target, std::string_view bytes);

// Pretty JSON: to standard output with a newline (no path or "-"), or the
// file without one.
Status write_json_output(const Json& value, const std::optional<std::string>& output);

// Rendered metric data to --output, or the format's default target.
Status write_export_output(std::string_view bytes, std::string_view format, const std::optional<std::string>& output,
                           std::string_view stem);

}  // namespace velmora
