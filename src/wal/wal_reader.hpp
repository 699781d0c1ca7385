#pragma once
// Reading the write-ahead log back (sync's replay, tests, the demo).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "files/held_folder.hpp"
#include "basics/result.hpp"

namespace velmora {

// Whether a payload is a record the log can hold (it decodes).
using WalRecordCheck = std::function<bool(std::string_view payload)>;

// The payloads of the log's records in file order. A record whose payload
// runs past the end is dropped with the warning "WAL {}: truncated record at
// offset {}, skipping" (offset just past its length prefix); one to three
// stray bytes at the end are ignored silently.
//
// With `check`, a length that runs past the end is first taken for damage
// in the middle of the log: when a later offset starts a record that passes
// the check and a chain of whole records from it ends exactly at the end of
// the file, the bytes in between are unreadable, not a torn tail. They are
// kept aside beside the log (`<log>.corrupt-<offset>`, wal/aside_file_write.hpp,
// named in a warning that says corruption) and the records after them are
// read on. The log is `name` in the folder held open.
Result<std::vector<std::string>> read_wal_records(const HeldFolder& folder, const std::filesystem::path& name,
                                                  const WalRecordCheck& check = {});

// The name the damaged bytes at `offset` of a log are kept under (or
// numbered after, when it is taken): the log's name and kCorruptLogSuffix,
// then the offset.
inline constexpr std::string_view kCorruptLogSuffix = ".corrupt-";
std::filesystem::path corrupt_log_aside_name(const std::filesystem::path& wal_name, std::uint64_t offset);

// The same records read a piece at a time, for logs of any length: memory
// holds one piece (or the largest record, when longer), not the log.
//
// Damage is looked for over a window that moves through the file a piece
// at a time, so a log damaged near its start is not held either: reading
// resumes at the first later offset where a record that passes `check` is
// followed by whole records that pass it too, up to the end of the file, a
// torn last record, or kResyncConfirm records in a row, each no longer than
// the largest frame a sender may send. A second damage further on is found
// the same way. The
// bytes in between are kept aside beside the log (`<log>.corrupt-<offset>`,
// copied a piece at a time) and named in a warning that says corruption. With no
// such offset the rest is a torn tail, dropped with the truncation warning.
// With `report_damage` false (a later pass over a log already read once)
// damage is skipped without a warning and nothing is written beside the log.
class WalRecordReader {
public:
    static constexpr std::size_t kDefaultPiece = 1 << 20;
    // Whole records in a row that confirm a resume offset after damage.
    static constexpr std::size_t kResyncConfirm = 8;
    // The longest record taken for one while damage is skipped: the largest
    // frame a sender may send (what the log copies), so that looking past
    // damage never holds more than that.
    static constexpr std::uint32_t kLongestResyncRecord = 16u << 20;

    // The log `name` in the folder held open, never through a link; damage
    // is kept aside in that folder.
    static Result<WalRecordReader> open(const HeldFolder& folder, const std::filesystem::path& name,
                                        WalRecordCheck check = {}, bool report_damage = true,
                                        std::size_t piece = kDefaultPiece);
    WalRecordReader(WalRecordReader&& other) noexcept;
    WalRecordReader& operator=(WalRecordReader&& other) noexcept;
    WalRecordReader(const WalRecordReader&) = delete;
    WalRecordReader& operator=(const WalRecordReader&) = delete;
    ~WalRecordReader();

    // The next record's payload, valid until the next call; none at the end.
    Result<std::optional<std::string_view>> next();
    // Where the next record starts; reading goes on from `offset`, which
    // must start a record.
    std::uint64_t offset() const { return base_ + pos_; }
    // The file's size when it was opened.
    std::uint64_t file_size() const { return size_; }
    void seek(std::uint64_t offset);
    // Damaged bytes that cannot be kept beside the log make next() fail
    // instead of reading on past them: for a reader whose records are about
    // to replace the log, where skipped bytes would be gone for good.
    void fail_unless_damage_kept() { fail_unless_kept_ = true; }

private:
    WalRecordReader() = default;
    // Makes at least `bytes` unread bytes available in the buffer.
    Status fill(std::size_t bytes);
    // A length at `offset` runs past the end: where whole records resume.
    Result<std::optional<std::uint64_t>> skip_damage(std::uint64_t offset);
    // Whether a record at `offset` passes the check, and whole records
    // passing it follow up to the end (or a torn last record) or
    // kResyncConfirm in a row.
    Result<bool> resumes_at(std::uint64_t offset);
    // Where the record at `offset` ends, when it is whole, passes the check
    // and is no longer than kLongestResyncRecord.
    Result<std::optional<std::uint64_t>> checked_record_end(std::uint64_t offset);
    // `length` bytes at `offset` (inside the file) from the damage window,
    // which is read again from `offset` when it does not hold them.
    Result<const char*> window_at(std::uint64_t offset, std::size_t length);
    // Keeps the damaged bytes [from, to) aside beside the log; the name
    // they have.
    Result<std::filesystem::path> keep_aside(std::uint64_t from, std::uint64_t to);

    int fd_ = -1;
    HeldFolder folder_;
    std::filesystem::path name_;
    std::filesystem::path path_;  // as messages name the log
    WalRecordCheck check_;
    bool report_damage_ = true;
    bool fail_unless_kept_ = false;
    std::size_t piece_ = kDefaultPiece;
    std::uint64_t size_ = 0;    // the file's size when opened
    std::uint64_t base_ = 0;    // file offset of buf_[0]
    std::unique_ptr<char[]> buf_;
    std::size_t capacity_ = 0;  // bytes buf_ holds
    std::size_t pos_ = 0;       // next unread byte of buf_
    std::size_t len_ = 0;       // bytes of buf_ read from the file
    bool done_ = false;
    // Bytes looked at while damage is skipped: [window_base_, +window_len_).
    // Sized to what is asked, never more: a long record looked at costs its
    // length once, and the window is let go when reading resumes.
    std::unique_ptr<char[]> window_;
    std::size_t window_capacity_ = 0;
    std::size_t window_len_ = 0;
    std::uint64_t window_base_ = 0;
};

// Where the whole records of `bytes` end: the offset just past the last
// record whose payload is complete.
std::uint64_t whole_records_end(std::string_view bytes);

}  // namespace velmora
