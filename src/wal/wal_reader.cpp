#include "wal/wal_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "logging/log.hpp"
#include "files/read_file.hpp"
#include "basics/file_error.hpp"
#include "files/held_folder.hpp"
#include "wal/aside_file_write.hpp"

namespace velmora {

namespace {

std::uint32_t read_be32(const char* p) {
    auto u = reinterpret_cast<const unsigned char*>(p);
    return (std::uint32_t(u[0]) << 24) | (std::uint32_t(u[1]) << 16) | (std::uint32_t(u[2]) << 8) |
           std::uint32_t(u[3]);
}

// Reads exactly `n` bytes at `offset`; the file ending first means it shrank.
Status read_exactly_at(int fd, std::uint64_t offset, char* out, std::size_t n, const std::filesystem::path& path) {
    auto got = read_at_most(fd, offset, out, n);
    if (!got) return file_error(std::move(got).take_error(), "read", path.string());
    if (*got < n) return Error::msg(fmt::format("WAL {} shrank while it was read", path.string()));
    return ok_status();
}

}  // namespace

std::uint64_t whole_records_end(std::string_view bytes) {
    std::uint64_t off = 0;
    while (bytes.size() - off >= 4) {
        std::uint64_t n = read_be32(bytes.data() + off);
        if (n > bytes.size() - off - 4) break;
        off += 4 + n;
    }
    return off;
}

Result<WalRecordReader> WalRecordReader::open(const HeldFolder& folder, const std::filesystem::path& name,
                                              WalRecordCheck check, bool report_damage, std::size_t piece) {
    WalRecordReader r;
    const std::filesystem::path path = folder / name;
    // A log an older release left open to others is set back as the
    // reporter's open sets it back, whichever reads it first.
    auto opened = folder.open_file(name, Open::Read | Open::RegularOnly | Open::OwnerWritesOnly | Open::ActedOn);
    if (!opened) return file_error(opened.error(), "open", path.string());
    const struct stat st = opened->status();
    r.fd_ = opened->release();
    r.folder_ = folder;
    r.name_ = name;
    r.path_ = path;
    r.check_ = std::move(check);
    r.report_damage_ = report_damage;
    r.piece_ = piece == 0 ? 1 : piece;
    r.size_ = static_cast<std::uint64_t>(st.st_size);
    return r;
}

WalRecordReader::WalRecordReader(WalRecordReader&& other) noexcept { *this = std::move(other); }

WalRecordReader& WalRecordReader::operator=(WalRecordReader&& other) noexcept {
    if (this == &other) return *this;
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    folder_ = std::move(other.folder_);
    name_ = std::move(other.name_);
    path_ = std::move(other.path_);
    check_ = std::move(other.check_);
    report_damage_ = other.report_damage_;
    fail_unless_kept_ = other.fail_unless_kept_;
    piece_ = other.piece_;
    size_ = other.size_;
    base_ = other.base_;
    buf_ = std::move(other.buf_);
    capacity_ = std::exchange(other.capacity_, 0);
    pos_ = other.pos_;
    len_ = other.len_;
    done_ = other.done_;
    window_ = std::move(other.window_);
    window_capacity_ = std::exchange(other.window_capacity_, 0);
    window_len_ = std::exchange(other.window_len_, 0);
    window_base_ = other.window_base_;
    return *this;
}

WalRecordReader::~WalRecordReader() {
    if (fd_ >= 0) ::close(fd_);
}

void WalRecordReader::seek(std::uint64_t offset) {
    base_ = std::min(offset, size_);
    pos_ = len_ = 0;
    done_ = false;
}

Status WalRecordReader::fill(std::size_t bytes) {
    if (len_ - pos_ >= bytes) return ok_status();
    // The unread bytes move to the front; the buffer grows only for a
    // record longer than a piece.
    if (pos_ > 0) {
        std::memmove(buf_.get(), buf_.get() + pos_, len_ - pos_);
        base_ += pos_;
        len_ -= pos_;
        pos_ = 0;
    }
    if (const std::size_t want = std::max(bytes, piece_); capacity_ < want) {
        // Left unset: only what is read into it is looked at, and a piece
        // set to zeros would cost a megabyte of writes for a log of a few
        // bytes.
        std::unique_ptr<char[]> bigger(new char[want]);
        if (len_ > 0) std::memcpy(bigger.get(), buf_.get(), len_);
        buf_ = std::move(bigger);
        capacity_ = want;
    }
    while (len_ < bytes) {
        const ssize_t n = ::pread(fd_, buf_.get() + len_, capacity_ - len_, static_cast<off_t>(base_ + len_));
        if (n < 0) {
            if (errno == EINTR) continue;
            return file_error(Error::last_os(), "read", path_.string());
        }
        if (n == 0) return Error::msg(fmt::format("WAL {} shrank while it was read", path_.string()));
        len_ += static_cast<std::size_t>(n);
    }
    return ok_status();
}

Result<const char*> WalRecordReader::window_at(std::uint64_t offset, std::size_t length) {
    if (offset >= window_base_ && offset + length <= window_base_ + window_len_)
        return static_cast<const char*>(window_.get() + (offset - window_base_));
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(std::max(length, piece_), size_ - offset));
    if (want > window_capacity_) {
        // What the window held is read again anyway: no copy, and never
        // the old and the new buffer at once.
        window_.reset();
        window_.reset(new char[want]);
        window_capacity_ = want;
    }
    window_base_ = offset;
    window_len_ = 0;
    if (auto read = read_exactly_at(fd_, offset, window_.get(), want, path_); !read) return read.error();
    window_len_ = want;
    return static_cast<const char*>(window_.get());
}

Result<std::optional<std::uint64_t>> WalRecordReader::checked_record_end(std::uint64_t offset) {
    if (size_ - offset < 4) return std::optional<std::uint64_t>{};
    auto prefix = window_at(offset, 4);
    if (!prefix) return prefix.error();
    const std::uint32_t n = read_be32(*prefix);
    if (n > kLongestResyncRecord || n > size_ - offset - 4) return std::optional<std::uint64_t>{};
    // Read with its prefix, so that the next offset tried is still in the window.
    auto record = window_at(offset, 4 + std::size_t{n});
    if (!record) return record.error();
    if (!check_(std::string_view(*record + 4, n))) return std::optional<std::uint64_t>{};
    return std::optional<std::uint64_t>(offset + 4 + n);
}

Result<bool> WalRecordReader::resumes_at(std::uint64_t offset) {
    // What follows a candidate is looked at before the candidate itself: the
    // chain must go on there (the end, or a length a record can have), and
    // this costs four bytes where the candidate may cost megabytes.
    if (size_ - offset >= 4) {
        auto prefix = window_at(offset, 4);
        if (!prefix) return prefix.error();
        const std::uint64_t follower = offset + 4 + read_be32(*prefix);
        if (follower > size_) return false;
        if (follower < size_) {
            if (size_ - follower < 4) return false;
            char next[4];
            if (follower >= window_base_ && follower + 4 <= window_base_ + window_len_) {
                std::memcpy(next, window_.get() + (follower - window_base_), 4);
            } else if (auto read = read_exactly_at(fd_, follower, next, 4, path_); !read) {
                return read.error();
            }
            if (read_be32(next) > kLongestResyncRecord) return false;
        }
    }
    std::uint64_t at = offset;
    for (std::size_t records = 0; records < kResyncConfirm; ++records) {
        if (records > 0) {
            if (at == size_) return true;
            // A last record cut short by a dying writer ends the chain too;
            // a length no record can have does not.
            if (size_ - at >= 4) {
                auto prefix = window_at(at, 4);
                if (!prefix) return prefix.error();
                const std::uint32_t n = read_be32(*prefix);
                if (n > size_ - at - 4) return n <= kLongestResyncRecord;
            }
        }
        auto end = checked_record_end(at);
        if (!end) return end.error();
        if (!*end) return false;
        at = **end;
    }
    return true;
}

Result<std::filesystem::path> WalRecordReader::keep_aside(std::uint64_t from, std::uint64_t to) {
    const auto name = corrupt_log_aside_name(name_, from);
    auto out = open_aside_file(folder_, name);
    if (!out) return out.error();
    for (std::uint64_t at = from; at < to;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(piece_, to - at));
        auto bytes = window_at(at, n);
        if (!bytes) return bytes.error();
        if (auto written = out->append(std::string_view(*bytes, n)); !written) return written.error();
        at += n;
    }
    return velmora::keep_aside(*out, folder_, name);
}

Result<std::optional<std::uint64_t>> WalRecordReader::skip_damage(std::uint64_t offset) {
    std::optional<std::uint64_t> resume;
    if (check_) {
        // Offsets are tried one after the other through a window read in
        // pieces; only a window and one record are held, never the rest of
        // the log.
        for (std::uint64_t p = offset + 1; p + 4 <= size_; ++p) {
            auto found = resumes_at(p);
            if (!found) return found.error();
            if (*found) {
                resume = p;
                break;
            }
        }
    }
    if (!resume) {
        if (report_damage_)
            log::warn("velmora::wal", "WAL {}: truncated record at offset {}, skipping", path_.string(), offset + 4);
    } else if (report_damage_) {
        // Damage in the middle: the bytes are kept, never dropped unseen.
        auto kept = keep_aside(offset, *resume);
        if (!kept && fail_unless_kept_)
            return Error::msg(fmt::format("WAL {}: corruption at offset {}, and its bytes could not be kept aside "
                                          "in {}: {}",
                                          path_.string(), offset,
                                          (folder_ / corrupt_log_aside_name(name_, offset)).string(),
                                          kept.error().display()));
        log::warn("velmora::wal", "WAL {}: corruption: {} unreadable bytes at offset {} {}; reading on at offset {}",
                  path_.string(), *resume - offset, offset,
                  kept ? fmt::format("kept in {}", (folder_ / *kept).string())
                       : fmt::format("could not be kept ({})", kept.error().display()),
                  *resume);
    }
    // The window is only for damage; a long record looked at is not kept.
    window_.reset();
    window_capacity_ = window_len_ = 0;
    window_base_ = 0;
    return resume;
}

Result<std::optional<std::string_view>> WalRecordReader::next() {
    while (!done_) {
        const std::uint64_t offset = base_ + pos_;
        // One to three stray bytes at the end are no record.
        if (size_ - offset < 4) break;
        if (auto f = fill(4); !f) return f.error();
        const std::uint64_t n = read_be32(buf_.get() + pos_);
        if (n > size_ - offset - 4) {
            auto resume = skip_damage(offset);
            if (!resume) return resume.error();
            if (!*resume) break;
            // Reading goes on at the resume offset, past the buffered bytes.
            base_ = **resume;
            pos_ = len_ = 0;
            continue;
        }
        if (auto f = fill(4 + n); !f) return f.error();
        std::string_view payload(buf_.get() + pos_ + 4, n);
        pos_ += 4 + n;
        return std::optional<std::string_view>(payload);
    }
    done_ = true;
    return std::optional<std::string_view>{};
}

Result<std::vector<std::string>> read_wal_records(const HeldFolder& folder, const std::filesystem::path& name,
                                                  const WalRecordCheck& check) {
    auto reader = WalRecordReader::open(folder, name, check);
    if (!reader) return reader.error();
    std::vector<std::string> records;
    while (true) {
        auto record = reader->next();
        if (!record) return record.error();
        if (!*record) break;
        records.emplace_back(**record);
    }
    return records;
}

std::filesystem::path corrupt_log_aside_name(const std::filesystem::path& wal_name, std::uint64_t offset) {
    auto aside = wal_name;
    aside += std::string(kCorruptLogSuffix) + std::to_string(offset);
    return aside;
}

}  // namespace velmora
