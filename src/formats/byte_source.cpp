/*
 * Serves a Parquet file's bytes either from a descriptor, copied out with pread, or from a vector
 * held in memory, which can also be read in place. Both check the requested range against the
 * source's size before touching any byte. A file's size is taken once, when its source is made,
 * and later reads are judged against that figure.
 */
#include "formats/byte_source.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "formats/parquet_error.hpp"

namespace velmora::formats {

namespace {

class FileSource final : public ByteSource {
public:
    // Read, not mapped: another program may cut a file short while we read
    // it, which must be an error, not the end of the process.
    FileSource(int fd, uint64_t size) : fd_(fd), size_(size) {}
    ~FileSource() override { ::close(fd_); }
    uint64_t size() const override { return size_; }
    void read_at(uint64_t offset, size_t n, uint8_t* out) const override {
        // Testing offset first keeps the subtraction from wrapping, which offset + n could do.
        // With size_ 100, offset 90 and n 20 fail because 20 > 10.
        if (offset > size_ || n > size_ - offset) fail("Parquet file truncated");
        size_t done = 0;
        while (done < n) {
            // pread may return fewer bytes than asked, so each turn resumes at offset + done.
            ssize_t r = ::pread(fd_, out + done, n - done, off_t(offset + done));
            if (r < 0) {
                if (errno == EINTR) continue;
                fail(std::string("Failed to read file: ") + std::strerror(errno));
            }
            // End of file inside the checked range means the file shrank after size_ was taken.
            if (r == 0) fail("Parquet file truncated");
            done += size_t(r);
        }
    }

private:
    int fd_;
    uint64_t size_;
};

class MemorySource final : public ByteSource {
public:
    explicit MemorySource(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
    uint64_t size() const override { return bytes_.size(); }
    void read_at(uint64_t offset, size_t n, uint8_t* out) const override {
        if (offset > bytes_.size() || n > bytes_.size() - offset) fail("Parquet file truncated");
        if (n) std::memcpy(out, bytes_.data() + offset, n);
    }
    const uint8_t* view(uint64_t offset, size_t n) const override {
        if (offset > bytes_.size() || n > bytes_.size() - offset) fail("Parquet file truncated");
        return bytes_.data() + offset;
    }

private:
    std::vector<uint8_t> bytes_;
};

}  // namespace

Result<std::shared_ptr<ByteSource>> file_source(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        // The error is taken before close, which may overwrite errno.
        Error e = Error::last_os();
        ::close(fd);
        return e;
    }
    return std::shared_ptr<ByteSource>(std::make_shared<FileSource>(fd, uint64_t(st.st_size)));
}

std::shared_ptr<ByteSource> memory_source(std::vector<uint8_t> bytes) {
    return std::make_shared<MemorySource>(std::move(bytes));
}

}  // namespace velmora::formats
