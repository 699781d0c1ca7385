#pragma once
// Where metric data goes: standard output ("-") or a file, with the default
// file names and the "Wrote N bytes to PATH" notice. A file is replaced only
// once its new content is complete: a failed write leaves the old file whole.
// Data of any size passes through a file on its way, never through memory.

#include <sys/types.h>

#include <utility>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "files/atomic_file.hpp"
#include "json/json_write.hpp"
#include "basics/result.hpp"
#include "files/temp_file.hpp"

namespace velmora {

// A name safe in a file name: ASCII letters, digits, "-", "." and "_" stay,
// each run of other characters becomes one "_", "_" trimmed at both ends,
// "output" when nothing is left.
std::string output_file_slug(std::string_view name);

// The target of rendered metric data without --output: "-" for json and csv,
// "<stem>.arrows" for arrow_stream, "<stem>.<format>" otherwise.
std::string default_export_target(std::string_view format, std::string_view stem);

// Metric data on its way to `target` ("-": standard output) while it is
// made or downloaded, written the way the shell's `>` and a download tool's
// `-o` would be, except that the target sees nothing of data that failed
// halfway and memory holds none of it:
//  - at the name given, a link, FIFO, socket or device of another user than
//    the user or root is refused before anything is asked: "{path}: owned
//    by another user (uid N)";
//  - a regular file (or none; a symbolic link leads to the file it names)
//    is filled as an unnamed file of its folder, 0600, and put in its
//    place only once complete, so a process killed halfway leaves
//    nothing; the new file keeps the old one's permission bits (never
//    set-user-id, set-group-id or sticky) and belongs to whoever ran the
//    command. The user's own file of more than one name is replaced as a
//    new name is (0666 under the umask), its other names keeping the old
//    content; anyone else's is refused before anything is asked, as is
//    every refusal the target's status decides;
//  - a file the user cannot write, or a folder, is refused before anything
//    is asked, and stays as it was; so is, in a sticky folder (/tmp), a
//    file of neither the user's nor the folder owner's, as the kernel
//    refuses the shell's `>` there;
//  - a file the user can write in a folder the user cannot write, or in a
//    sticky folder where it is the folder owner's (nobody else may rename
//    over it), is held in the temporary folder, then written in place once
//    the room for it is reserved (a full disk leaves the old content; where
//    the file system cannot reserve, it may leave the file partly
//    written): its owner stays; so is a file whose replacement is refused
//    at the end (a file mounted over its name), from the new file. A file
//    written in place has one name ("{path}: it has N links" otherwise,
//    before anything is asked, or at the end for the file mounted over);
//  - standard output closed when the process started is refused before
//    anything is asked, also named as a file (/dev/stdout);
//  - the null device is written directly, as nothing can be left half
//    written there;
//  - standard output, a FIFO or another device waits in the temporary
//    folder (TMPDIR) until complete, so the whole data must fit there; a
//    FIFO whose data failed is opened and closed, so its reader ends.
// Dropped without commit(), the data goes and the target stays as it was.
class PendingOutput {
public:
    static Result<PendingOutput> begin(std::string target);

    PendingOutput(PendingOutput&& other) noexcept;
    PendingOutput& operator=(PendingOutput&&) = delete;
    PendingOutput(const PendingOutput&) = delete;
    PendingOutput& operator=(const PendingOutput&) = delete;
    ~PendingOutput();

    // Adds bytes at the end; a failure is for describe_failure.
    Status write(std::string_view bytes);
    // The descriptor that takes the data, for a writer that writes into it
    // (the HTTP client) instead of write(); it tells note_written how much.
    int fd() const;
    void note_written(std::uint64_t bytes);
    // Drops what was added after the first `size` bytes (rows of a page
    // that failed or was read again); a failure is for describe_failure.
    Status cut_back(std::uint64_t size);
    // The error that stopped the data, in words naming what the user can
    // act on: the target, or the temporary folder. Messages stay as they are.
    Error describe_failure(const Error& error) const;
    // The complete data to its target: copied to standard output without a
    // notice; otherwise with "Wrote N bytes to PATH" on standard error.
    Status commit();

private:
    explicit PendingOutput(std::string target) : target_(std::move(target)) {}
    Status open_file();
    Status open_regular(mode_t mode);
    // The file held, to be written in place from the spool.
    Status open_in_place();
    Status open_spool();
    // The replacement put in place; `replaced` false when the folder
    // refused it and the old file was written in place instead.
    Status commit_replacement(std::uint64_t size, bool& replaced);

    std::string target_;
    // The target's name as judged at the start: the folder that holds the
    // file and its name there (where a link that counts leads).
    std::optional<OwnedName> at_;
    std::optional<AtomicFileWriter> replacement_;  // a regular file (or none)
    std::optional<TempFile> spool_;                // held until complete
    // A file written in place from the spool, or the null device written
    // directly (standard output's is not ours to close).
    int held_fd_ = -1;
    bool owns_held_ = false;
    bool direct_ = false;
    std::uint64_t direct_bytes_ = 0;
    // A FIFO whose reader still waits for an end.
    bool fifo_waiting_ = false;
};

// A command that failed before its data was complete, or before it began:
// a reader blocked on a FIFO at `target` is let go with an end of file.
// Anything else at `target` is left alone.
void release_output_reader(const std::string& target);

}  // namespace velmora
