#pragma once
// What the HTTP client says when a response streamed to a file
// (HttpRequest::response_file) took every byte but could not be flushed to
// the file at its end: the `detail` of that HttpError, beside
// `file_write_failed`, so that a caller can tell it from a failed write.

#include <string_view>

namespace velmora {

inline constexpr std::string_view kResponseFileFlushFailed = "failed to flush the response body";

}  // namespace velmora
