#pragma once
// Lines kept in a temporary file instead of memory. A text that may run to
// gigabytes (a converted history waiting for its upload) then costs a file
// descriptor and the page cache's goodwill, and is read back a batch of
// lines at a time. The file has no name in any folder: it is gone when the
// spool is, however the process ends.
//
//   LineSpool spool;
//   spool.append("a\nb\n");            // buffered; the file comes with the first line
//   spool.finish();                    // flushes what is buffered
//   for (;;) {                         // then read back from the start
//       auto more = spool.next_lines(200000, [&](std::string_view lines) { ... });
//       if (!more || !*more) break;
//   }
//
// One thread at a time: writing, then reading.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "basics/result.hpp"

namespace velmora {

class LineSpool {
public:
    LineSpool() = default;
    LineSpool(LineSpool&& other) noexcept;
    LineSpool& operator=(LineSpool&& other) noexcept;
    LineSpool(const LineSpool&) = delete;
    LineSpool& operator=(const LineSpool&) = delete;
    ~LineSpool();

    // Adds text made of whole lines (the last may lack its line feed only
    // at the very end).
    Status append(std::string_view lines);
    // Writes out what is buffered and frees the buffer; reading starts
    // from the first line. Reading finishes the writing by itself.
    Status finish();

    bool empty() const { return bytes_ == 0; }
    std::uint64_t bytes() const { return bytes_; }
    std::uint64_t lines() const { return lines_; }

    // The next `max_lines` lines (0 counts as 1), or the rest: handed to
    // `take` in one or more pieces of whole lines, views valid only during
    // the call. False once every line was read.
    Result<bool> next_lines(std::size_t max_lines, const std::function<void(std::string_view)>& take);

    // A descriptor of its own on the finished file, at its first byte, for a
    // reader that streams the lines elsewhere (a request body, sent again
    // from the start on each attempt); the caller closes it. Reading with
    // next_lines is not disturbed; one such reader at a time. -1 for a
    // spool that never had a line.
    Result<int> open_reader() const;

private:
    Status write_direct(std::string_view data);
    Status write_out();

    int fd_ = -1;
    std::string buffer_;  // written lines not yet in the file, then the read block
    std::uint64_t bytes_ = 0;
    std::uint64_t lines_ = 0;
    std::uint64_t read_at_ = 0;  // file offset of the next unread byte
};

}  // namespace velmora
