/*
 * Writes content to a temporary sibling and renames it over the target. The calls go open, any
 * number of appends, then commit, and fd_ carries the state: it is -1 after a commit, a failed
 * append or a move away, and append and commit then fail with EBADF.
 */
#include "common/atomic_file.hpp"
#include "common/file_error.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace velmora {

// The suffix is added to the whole name, so "run.json" gives "run.json.tmp". It stays in the same
// directory, as rename cannot cross file systems.
std::filesystem::path atomic_temp_path(const std::filesystem::path& path) {
    std::filesystem::path tmp = path;
    tmp += ".tmp";
    return tmp;
}

Status write_file_atomically(const std::filesystem::path& path, std::string_view data) {
    auto writer = AtomicFileWriter::open(path);
    if (!writer) return writer.error();
    if (auto written = writer->append(data); !written) return written;
    return writer->commit();
}

Result<AtomicFileWriter> AtomicFileWriter::open(const std::filesystem::path& path) {
    AtomicFileWriter w;
    const std::filesystem::path tmp = atomic_temp_path(path);
    w.fd_ = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (w.fd_ < 0) return file_error(Error::last_os(), "create", tmp.string());
    // Set only once the file is open; on the failure above fd_ is negative, so the destructor
    // removes nothing.
    w.path_ = path;
    return w;
}

AtomicFileWriter::AtomicFileWriter(AtomicFileWriter&& other) noexcept { *this = std::move(other); }

AtomicFileWriter& AtomicFileWriter::operator=(AtomicFileWriter&& other) noexcept {
    if (this == &other) return *this;
    // An unfinished file of this writer is closed and removed before the other's is taken over.
    abandon();
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
    return *this;
}

AtomicFileWriter::~AtomicFileWriter() { abandon(); }

void AtomicFileWriter::abandon() {
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
    ::unlink(atomic_temp_path(path_).c_str());
}

Status AtomicFileWriter::append(std::string_view data) {
    if (fd_ < 0) return Error::os(EBADF);
    const char* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        ssize_t n = ::write(fd_, p, left);
        if (n < 0 && errno == EINTR) continue;
        // A write of 0 bytes sets no errno, so EIO stands in for it. The error is built before
        // abandon(), whose calls may change errno.
        if (n <= 0) {
            Error e = file_error((n < 0 ? Error::last_os() : Error::os(EIO)), "write", atomic_temp_path(path_).string());
            abandon();
            return e;
        }
        // A write may take only a part: of 100 bytes with 60 taken, the next round sends the last
        // 40.
        p += n;
        left -= std::size_t(n);
    }
    return ok_status();
}

Status AtomicFileWriter::commit() {
    if (fd_ < 0) return Error::os(EBADF);
    // Clearing fd_ first keeps the destructor from closing the descriptor twice or unlinking the
    // temporary file.
    const int fd = std::exchange(fd_, -1);
    const std::filesystem::path tmp = atomic_temp_path(path_);
    // Closed before the rename because close can still report a failed write, and the target must
    // not be replaced then.
    if (::close(fd) != 0) {
        Error e = file_error(Error::last_os(), "write", tmp.string());
        ::unlink(tmp.c_str());
        return e;
    }
    if (::rename(tmp.c_str(), path_.c_str()) != 0) return file_error(Error::last_os(), "replace", path_.string());
    return ok_status();
}

}  // namespace velmora
