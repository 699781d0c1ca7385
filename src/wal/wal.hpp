#pragma once
// The run's write-ahead log: length-prefixed MessagePack records (the socket
// frame layout), appended by the reporter's loop task before a message
// changes the run state, and replayed by `sync` when the reporter died.
//
// Durability against a killed process, not a lost machine: nothing is synced
// to disk, but the file never holds a torn record that a later append could
// misframe. Appends go through one positioned write per batch; a failed write
// is cut back to the last whole record; opening a log that ends in a torn
// record cuts that tail; a compaction writes a sibling file and renames it
// over the log, so a kill at any moment leaves the old or the new log whole.

#include <sys/uio.h>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "files/held_folder.hpp"
#include "basics/result.hpp"
#include "wal/wal_reader.hpp"

namespace velmora {

class Wal {
public:
    // Opens (creating with mode 0666 before the umask) the log `name` of
    // the folder held open, never through a link, for appending; everything
    // it writes later (a compaction, damage kept aside) goes to that folder
    // too. Never truncates whole records that an earlier reporter
    // left. A torn last record is cut off, with a warning. With `check`
    // (whether a payload decodes), a length that runs past the end is first
    // taken for damage in the middle, by the rule of WalRecordReader: each
    // damaged stretch is kept aside (wal/aside_file_write.hpp) as
    // "<log>.corrupt-<offset>" beside the log, named in a warning that says corruption, and the log keeps every whole
    // record around them. When they cannot be kept aside the open fails
    // rather than cut them.
    static Result<Wal> open(const HeldFolder& folder, const std::filesystem::path& name,
                            const WalRecordCheck& check = {});

    Wal(Wal&& other) noexcept;
    Wal& operator=(Wal&& other) noexcept;
    Wal(const Wal&) = delete;
    Wal& operator=(const Wal&) = delete;
    ~Wal();

    // The log as messages name it.
    const std::filesystem::path& path() const { return path_; }
    const HeldFolder& folder() const { return folder_; }
    const std::filesystem::path& name() const { return name_; }
    // Bytes of whole records in the file plus the records queued.
    std::uint64_t size() const { return end_ + queued_bytes_; }
    std::size_t queued() const { return queue_.size(); }

    // Queues one record. The caller keeps `payload` alive until flush().
    void queue(std::string_view payload);
    // Queues one record whose bytes the log keeps itself.
    void queue_owned(std::string payload);
    // Writes the queued records, as few write calls as possible. On failure
    // the file is cut back to its last whole record, the records that did
    // not make it are dropped from the queue and the error is returned.
    Status flush();

    // One record, written at once.
    Status append_wal_record(std::string_view payload);
    // Empties the log.
    Status reset_wal();
    // Replaces the whole log by `contents` (whole records): written to the
    // sibling "<log>.tmp" and renamed over the log. Queued records are
    // written first. On failure the old log stays as it was.
    Status replace(std::string_view contents);
    // The same, keeping the log's whole records from offset `tail_from` on
    // after `contents` (copied a piece at a time); they then start at
    // offset contents.size().
    Status replace_keeping_tail(std::string_view contents, std::uint64_t tail_from);

private:
    Wal(HeldFolder folder, std::filesystem::path name, int fd, std::uint64_t end);
    void close_fd();
    // Rewrites a log damaged at end_ with the whole records found past the
    // damage; false (nothing changed) when there are none.
    Result<bool> keep_records_past_damage(const WalRecordCheck& check);

    HeldFolder folder_;
    std::filesystem::path name_;
    std::filesystem::path path_;
    int fd_ = -1;
    std::uint64_t end_ = 0;           // end of the last whole record
    bool dirty_tail_ = false;         // bytes past end_ that a cut-back failed to remove
    std::uint64_t queued_bytes_ = 0;  // prefixes included
    std::vector<std::string_view> queue_;
    std::deque<std::string> owned_;   // storage of queue_owned records
    // flush()'s length prefixes and pieces, kept so that a flush per socket
    // read allocates nothing once they have grown.
    std::vector<std::uint32_t> prefixes_;
    std::vector<struct iovec> iov_;
};

// The 4-byte big-endian length prefix of a record.
void append_record_prefix(std::string& out, std::uint32_t length);
// A whole record (prefix and payload) appended to `out`.
void append_record(std::string& out, std::string_view payload);

}  // namespace velmora
