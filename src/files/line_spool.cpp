/*
 * Gathers lines of text in memory, spills them to an unnamed temporary file and hands them back in
 * order. Appended text waits in a buffer until the next piece would not fit. The file is made at
 * the first write that has text, so an empty spool has no descriptor. finish() writes what is left
 * and must come before open_reader(); next_lines() calls it itself while text is still buffered.
 * Reading ends when the read position reaches the count of bytes appended.
 */
#include "files/line_spool.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "files/read_file.hpp"
#include "files/temp_file.hpp"

namespace velmora {

namespace {

constexpr std::size_t kBlock = std::size_t(1) << 20;

}  // namespace

// The source's descriptor becomes -1, so only the new owner closes the file.
LineSpool::LineSpool(LineSpool&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      buffer_(std::move(other.buffer_)),
      bytes_(std::exchange(other.bytes_, 0)),
      lines_(std::exchange(other.lines_, 0)),
      read_at_(std::exchange(other.read_at_, 0)) {}

LineSpool& LineSpool::operator=(LineSpool&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        buffer_ = std::move(other.buffer_);
        bytes_ = std::exchange(other.bytes_, 0);
        lines_ = std::exchange(other.lines_, 0);
        read_at_ = std::exchange(other.read_at_, 0);
    }
    return *this;
}

LineSpool::~LineSpool() {
    if (fd_ >= 0) ::close(fd_);
}

Status LineSpool::write_direct(std::string_view data) {
    if (data.empty()) return ok_status();
    if (fd_ < 0) {
        auto fd = open_unnamed_temp_file();
        if (!fd) return std::move(fd).take_error();
        fd_ = *fd;
    }
    return write_all_to_fd(fd_, data);
}

Status LineSpool::write_out() {
    Status s = write_direct(buffer_);
    buffer_.clear();
    return s;
}

Status LineSpool::append(std::string_view lines) {
    bytes_ += lines.size();
    lines_ += std::uint64_t(std::count(lines.begin(), lines.end(), '\n'));
    // What is buffered goes out first, which keeps the order: with 700 KiB held, a piece of 400
    // KiB writes the 700 and is then buffered alone. A piece of a whole block or more skips the
    // buffer.
    if (buffer_.size() + lines.size() > kBlock) {
        Status s = write_out();
        if (!s) return s;
        if (lines.size() >= kBlock) return write_direct(lines);
    }
    if (buffer_.capacity() < kBlock) buffer_.reserve(kBlock);
    buffer_.append(lines);
    return ok_status();
}

Status LineSpool::finish() {
    Status s = write_out();
    // clear() would keep the block's memory; the swap gives it back.
    std::string().swap(buffer_);
    read_at_ = 0;
    return s;
}

Result<bool> LineSpool::next_lines(std::size_t max_lines, const std::function<void(std::string_view)>& take) {
    if (!buffer_.empty()) {
        Status s = finish();
        if (!s) return std::move(s).take_error();
    }
    if (read_at_ >= bytes_) return false;
    // With zero the loop would take nothing and still return true, so a caller reading until false
    // would never end.
    max_lines = std::max<std::size_t>(max_lines, 1);
    std::size_t count = 0;
    std::string block;
    block.resize(std::min<std::uint64_t>(kBlock, bytes_ - read_at_));
    while (count < max_lines && read_at_ < bytes_) {
        const std::size_t want = std::size_t(std::min<std::uint64_t>(block.size(), bytes_ - read_at_));
        auto got = read_at_most(fd_, read_at_, block.data(), want);
        if (!got) return Error::msg(fmt::format("Failed to read a temporary file: {}", got.error().display()));
        if (*got == 0) return Error::msg("Failed to read a temporary file: it ended early");
        std::string_view data(block.data(), *got);
        // Up to the line that completes the batch, else up to the last
        // whole line of the block (the rest is read again next time).
        std::size_t end = 0;
        std::size_t pos = 0;
        while (count < max_lines) {
            const void* nl = std::memchr(data.data() + pos, '\n', data.size() - pos);
            if (nl == nullptr) break;
            pos = std::size_t(static_cast<const char*>(nl) - data.data()) + 1;
            end = pos;
            ++count;
        }
        if (end == 0) {
            if (read_at_ + data.size() == bytes_) {
                end = data.size();  // a last line without its line feed
            } else {
                // One line longer than the block: read it whole.
                block.resize(block.size() * 2);
                // The read position has not moved, so the same line is read again from its start:
                // a line of 3 MiB takes blocks of 1, 2 and then 4 MiB.
                continue;
            }
        }
        // One batch may arrive in several calls, and each view lasts only for its call, as the
        // block is reused.
        take(data.substr(0, end));
        read_at_ += end;
    }
    return true;
}

Result<int> LineSpool::open_reader() const {
    if (!buffer_.empty()) return Error::msg("A temporary file was read before it was finished");
    // Nothing was ever written: -1 means an empty spool, not a failure.
    if (fd_ < 0) return -1;
    // The duplicate shares the file offset, which only writing and this
    // reader use: next_lines reads at offsets of its own.
    const int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (fd < 0)
        return Error::msg(fmt::format("Failed to reopen a temporary file: {}", Error::last_os().display()));
    // This also moves the offset of fd_, so nothing may be appended from here on, and two readers
    // at once would disturb each other.
    if (::lseek(fd, 0, SEEK_SET) < 0) {
        Error e = Error::msg(fmt::format("Failed to reopen a temporary file: {}", Error::last_os().display()));
        ::close(fd);
        return e;
    }
    return fd;
}

}  // namespace velmora
