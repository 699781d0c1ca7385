#include "wal/wal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "files/atomic_file.hpp"
#include "logging/log.hpp"
#include "basics/file_error.hpp"
#include "files/held_folder.hpp"

namespace velmora {

namespace {

constexpr std::size_t kMaxIov = IOV_MAX < 1024 ? IOV_MAX : 1024;

// Offset just past the last whole record of the open file, reading only the
// length prefixes (payloads are skipped, not read).
Result<std::uint64_t> scan_whole_records(int fd, std::uint64_t file_size) {
    constexpr std::size_t kBlock = 1 << 20;
    std::string block(kBlock, '\0');
    std::uint64_t block_start = 0, block_len = 0;  // bytes of `block` valid
    std::uint64_t off = 0;
    while (file_size - off >= 4) {
        if (off < block_start || off + 4 > block_start + block_len) {
            std::uint64_t want = std::min<std::uint64_t>(kBlock, file_size - off);
            ssize_t n;
            do n = ::pread(fd, block.data(), want, off);
            while (n < 0 && errno == EINTR);
            if (n < 0) return Error::last_os();
            if (n < 4) break;
            block_start = off;
            block_len = std::uint64_t(n);
        }
        auto u = reinterpret_cast<const unsigned char*>(block.data() + (off - block_start));
        std::uint64_t len = (std::uint64_t(u[0]) << 24) | (std::uint64_t(u[1]) << 16) |
                            (std::uint64_t(u[2]) << 8) | std::uint64_t(u[3]);
        if (len > file_size - off - 4) break;
        off += 4 + len;
    }
    return off;
}

Status write_all_at(int fd, const char* data, std::size_t size, std::uint64_t off) {
    while (size > 0) {
        ssize_t n = ::pwrite(fd, data, size, off_t(off));
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error::last_os();
        }
        if (n == 0) return Error::os(EIO);
        data += n;
        size -= std::size_t(n);
        off += std::uint64_t(n);
    }
    return ok_status();
}

}  // namespace

void append_record_prefix(std::string& out, std::uint32_t n) {
    out += char(n >> 24);
    out += char(n >> 16);
    out += char(n >> 8);
    out += char(n);
}

void append_record(std::string& out, std::string_view payload) {
    append_record_prefix(out, std::uint32_t(payload.size()));
    out.append(payload);
}

Result<Wal> Wal::open(const HeldFolder& folder, const std::filesystem::path& name, const WalRecordCheck& check) {
    const std::filesystem::path path = folder / name;
    auto opened = folder.open_file(
        name, Open::ReadWrite | Open::Create | Open::RegularOnly | Open::OwnerWritesOnly | Open::ActedOn);
    if (!opened) return std::move(opened).take_error();
    const std::uint64_t size = std::uint64_t(opened->status().st_size);
    const int fd = opened->release();
    auto end = scan_whole_records(fd, size);
    if (!end) {
        ::close(fd);
        return end.error();
    }
    Wal wal(folder, name, fd, *end);
    if (*end < size && check) {
        auto resumed = wal.keep_records_past_damage(check);
        if (!resumed) return resumed.error();
        if (*resumed) return wal;
    }
    if (*end < size) {
        // A reporter killed in the middle of an append left part of a record;
        // appending after it would misframe every later record.
        log::warn("velmora::wal", "WAL {}: cutting {} bytes of a torn record at offset {}",
                  path.string(), size - *end, *end);
        if (::ftruncate(fd, off_t(*end)) != 0) wal.dirty_tail_ = true;
    }
    return wal;
}

Result<bool> Wal::keep_records_past_damage(const WalRecordCheck& check) {
    // Whether whole records resume anywhere past the bad length, by the rule
    // sync's reader reads past damage with; when none do the rest is a torn
    // tail, which the caller cuts.
    {
        auto probe = WalRecordReader::open(folder_, name_, check, false);
        if (!probe) return probe.error();
        probe->seek(end_);
        auto first = probe->next();
        if (!first) return first.error();
        if (!*first) return false;
    }
    // The log is written again from its records, a piece at a time, into
    // the sibling file that then replaces it: every damaged stretch goes
    // aside (named in a warning), a torn tail is dropped, and bytes that
    // cannot be kept aside fail the open before anything is cut.
    auto reader = WalRecordReader::open(folder_, name_, check, true);
    if (!reader) return reader.error();
    reader->fail_unless_damage_kept();
    auto replacement = AtomicFileWriter::open(folder_, name_, kRunFileOptions);
    if (!replacement) return replacement.error();
    // The log being written shares the replacement's open file, whose
    // descriptor carries on as the log's once it is in place.
    const int shared = ::fcntl(replacement->fd(), F_DUPFD_CLOEXEC, 0);
    if (shared < 0) return file_error(Error::last_os(), "create", path_.string());
    Wal out(folder_, name_, shared, 0);
    constexpr std::uint64_t kPiece = 1 << 20;
    auto copy = [&]() -> Status {
        while (true) {
            auto record = reader->next();
            if (!record) return record.error();
            if (!*record) return out.flush();
            out.queue_owned(std::string(**record));
            if (out.queued_bytes_ >= kPiece)
                if (auto written = out.flush(); !written) return written;
        }
    };
    Status copied = copy();
    if (copied.ok()) copied = replacement->commit();
    if (!copied.ok()) return copied.error();
    log::warn("velmora::wal", "WAL {}: the whole records after the corruption stay in the log ({} of {} bytes)",
              path_.string(), out.end_, reader->file_size());
    // The renamed file is the log now; appending goes on through its descriptor.
    close_fd();
    fd_ = std::exchange(out.fd_, -1);
    end_ = out.end_;
    dirty_tail_ = false;
    return true;
}

Wal::Wal(HeldFolder folder, std::filesystem::path name, int fd, std::uint64_t end)
    : folder_(std::move(folder)), name_(std::move(name)), path_(folder_ / name_), fd_(fd), end_(end) {}

Wal::Wal(Wal&& o) noexcept { *this = std::move(o); }

Wal& Wal::operator=(Wal&& o) noexcept {
    if (this != &o) {
        close_fd();
        folder_ = std::move(o.folder_);
        name_ = std::move(o.name_);
        path_ = std::move(o.path_);
        fd_ = std::exchange(o.fd_, -1);
        end_ = o.end_;
        dirty_tail_ = o.dirty_tail_;
        queued_bytes_ = std::exchange(o.queued_bytes_, 0);
        queue_ = std::move(o.queue_);
        owned_ = std::move(o.owned_);
        prefixes_ = std::move(o.prefixes_);
        iov_ = std::move(o.iov_);
    }
    return *this;
}

Wal::~Wal() { close_fd(); }

void Wal::close_fd() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void Wal::queue(std::string_view payload) {
    queue_.push_back(payload);
    queued_bytes_ += 4 + payload.size();
}

void Wal::queue_owned(std::string payload) {
    owned_.push_back(std::move(payload));
    queue(owned_.back());
}

Status Wal::flush() {
    if (queue_.empty()) return ok_status();
    std::vector<std::uint32_t>& prefixes = prefixes_;
    std::vector<iovec>& iov = iov_;
    prefixes.resize(queue_.size());
    iov.clear();
    iov.reserve(queue_.size() * 2);
    // Socket frames are queued as views into the receive buffer, where each
    // payload follows its own length prefix: a run of them is one piece of
    // memory, written as one iovec instead of two per record.
    const char* run_end = nullptr;  // end of the last iovec when it is a payload
    for (std::size_t i = 0; i < queue_.size(); ++i) {
        std::uint32_t n = std::uint32_t(queue_[i].size());
        prefixes[i] = __builtin_bswap32(n);
        const char* data = queue_[i].data();
        if (n > 0 && run_end != nullptr && run_end + 4 == data && std::memcmp(run_end, &prefixes[i], 4) == 0) {
            iov.back().iov_len += 4 + n;
            run_end = data + n;
            continue;
        }
        iov.push_back({&prefixes[i], 4});
        run_end = nullptr;
        if (n > 0) {
            iov.push_back({const_cast<char*>(data), queue_[i].size()});
            run_end = data + n;
        }
    }
    std::uint64_t written = 0;
    Status status;
    std::size_t next = 0;
    while (next < iov.size()) {
        int count = int(std::min(kMaxIov, iov.size() - next));
        ssize_t n = ::pwritev(fd_, iov.data() + next, count, off_t(end_ + written));
        if (n < 0) {
            if (errno == EINTR) continue;
            status = file_error(Error::last_os(), "write", path_.string());
            break;
        }
        if (n == 0) {
            status = file_error(Error::os(EIO), "write", path_.string());
            break;
        }
        written += std::uint64_t(n);
        // Skip the iovecs done and trim a partly written one.
        std::size_t left = std::size_t(n);
        while (left > 0 && next < iov.size()) {
            if (left >= iov[next].iov_len) {
                left -= iov[next].iov_len;
                ++next;
            } else {
                iov[next].iov_base = static_cast<char*>(iov[next].iov_base) + left;
                iov[next].iov_len -= left;
                left = 0;
            }
        }
    }
    if (status.ok()) {
        end_ += written;
        if (dirty_tail_ && ::ftruncate(fd_, off_t(end_)) == 0) dirty_tail_ = false;
    } else {
        // Keep the records written whole; cut the torn one off.
        std::uint64_t whole = 0;
        for (auto payload : queue_) {
            if (whole + 4 + payload.size() > written) break;
            whole += 4 + payload.size();
        }
        end_ += whole;
        if (written > whole && ::ftruncate(fd_, off_t(end_)) != 0) dirty_tail_ = true;
    }
    queue_.clear();
    owned_.clear();
    queued_bytes_ = 0;
    return status;
}

Status Wal::append_wal_record(std::string_view payload) {
    queue(payload);
    return flush();
}

Status Wal::reset_wal() {
    if (auto st = flush(); !st) return st;
    if (::ftruncate(fd_, 0) != 0) return file_error(Error::last_os(), "empty", path_.string());
    end_ = 0;
    dirty_tail_ = false;
    return ok_status();
}

Status Wal::replace(std::string_view contents) { return replace_keeping_tail(contents, size()); }

Status Wal::replace_keeping_tail(std::string_view contents, std::uint64_t tail_from) {
    if (auto st = flush(); !st) return st;
    tail_from = std::min(tail_from, end_);
    auto replacement = AtomicFileWriter::open(folder_, name_, kRunFileOptions);
    if (!replacement) return replacement.error();
    const int fd = replacement->fd();
    Status st = write_all_at(fd, contents.data(), contents.size(), 0);
    // The kept records are copied a piece at a time, never held whole.
    std::uint64_t copied = 0;
    if (st.ok() && tail_from < end_) {
        std::string piece(std::min<std::uint64_t>(end_ - tail_from, 1 << 20), '\0');
        while (st.ok() && copied < end_ - tail_from) {
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), end_ - tail_from - copied));
            const ssize_t n = ::pread(fd_, piece.data(), want, static_cast<off_t>(tail_from + copied));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                st = n < 0 ? Error::last_os() : Error::msg("the log ended before its last whole record");
                break;
            }
            st = write_all_at(fd, piece.data(), static_cast<std::size_t>(n), contents.size() + copied);
            copied += static_cast<std::uint64_t>(n);
        }
    }
    if (!st.ok()) return st;
    auto placed = replacement->commit_keeping_open();
    if (!placed) return placed.error();
    // The renamed file is the log now; keep appending through its descriptor.
    close_fd();
    fd_ = *placed;
    end_ = contents.size() + copied;
    dirty_tail_ = false;
    return ok_status();
}

}  // namespace velmora
