/*
 * Makes temporary files without a lasting name and writes to them, putting the temporary folder
 * into the messages of failed writes. A TempFile owns one descriptor from create until it is
 * destroyed or moved from, and its byte count doubles as the offset of the next append. Readers
 * can use the descriptor or open the file anew through reopen_path.
 */
#include "files/temp_file.hpp"
#include "console/output.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace velmora {

namespace {

// A full disk shows only as a failed write, long after the file was made:
// the message names the folder, which the user can change (TMPDIR).
Error write_error() {
    return temp_file_write_error(Error::last_os());  // before anything else sets errno
}

}  // namespace

std::filesystem::path temp_folder() {
    std::error_code ec;
    std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
    // The error_code form reports a TMPDIR that is no folder through `ec` instead of throwing.
    return ec ? std::filesystem::path("/tmp") : dir;
}

Error temp_file_write_error(const Error& cause) {
    return Error::msg(fmt::format("Failed to write a temporary file in {}: {}", temp_folder().string(),
                                  cause.display()));
}

Result<int> open_unnamed_temp_file() {
    const std::filesystem::path dir = temp_folder();
    // Some file systems do not support O_TMPFILE. Whatever made this open fail, the named file
    // below is tried next, and only its error is reported.
    int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    std::string pattern = (dir / "velmora-spool-XXXXXX").string();
    // mkostemp writes the chosen name over the X's in `pattern`, which is then the name to unlink.
    fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) return Error::msg(fmt::format("Failed to create a temporary file in {}: {}", dir.string(),
                                              Error::last_os().display()));
    ::unlink(pattern.c_str());
    return fd;
}

Status write_all_to_fd(int fd, std::string_view data) {
    Status s = write_all_fd(fd, data);
    if (!s) return temp_file_write_error(s.error());
    return s;
}

Result<TempFile> TempFile::create() {
    auto fd = open_unnamed_temp_file();
    if (!fd) return std::move(fd).take_error();
    return TempFile(*fd);
}

// The source is left with -1, so its destructor does not close the descriptor that moved here.
TempFile::TempFile(TempFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(std::exchange(other.size_, 0)) {}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
    // Moving a value onto itself would otherwise close the descriptor it keeps.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

TempFile::~TempFile() {
    if (fd_ >= 0) ::close(fd_);
}

// "self" is the process that opens the path, so it means this file only within this process.
std::filesystem::path TempFile::reopen_path() const { return "/proc/self/fd/" + std::to_string(fd_); }

Status TempFile::append(std::string_view data) {
    if (fd_ < 0) return Error::msg("Failed to write a temporary file: it is not open");
    // At the end whatever a reader did to the descriptor's position.
    while (!data.empty()) {
        // A write may take only part of the data: with 30 of 50 bytes written at offset 100, the
        // next turn writes 20 at 130. After a failure, size_ still counts the bytes that went in.
        const ssize_t n = ::pwrite(fd_, data.data(), data.size(), off_t(size_));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return write_error();
        data.remove_prefix(std::size_t(n));
        size_ += std::uint64_t(n);
    }
    return ok_status();
}

}  // namespace velmora
