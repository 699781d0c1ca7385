#pragma once
// Files for bytes too many to hold in memory (a converted history on its
// way to an upload). The file has no name in any folder where the system
// allows it, else a name only for the instant between its creation and its
// removal: it is gone when its descriptor is closed, however the process
// ends.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "basics/result.hpp"

namespace velmora {

// The folder temporary files go to: TMPDIR's when it names a folder, else
// /tmp.
std::filesystem::path temp_folder();

// An open descriptor of a new unnamed file in the temporary folder.
Result<int> open_unnamed_temp_file();

// Writes all of `data` at the descriptor's position, a temporary file's: a
// failure names the temporary folder.
Status write_all_to_fd(int fd, std::string_view data);

// The system's error `cause` met writing a temporary file, in the words of
// write_all_to_fd: "Failed to write a temporary file in /tmp: ...".
Error temp_file_write_error(const Error& cause);

// An unnamed temporary file written from its start to its end, then read
// by whoever holds it; closed with its owner.
class TempFile {
public:
    static Result<TempFile> create();

    TempFile() = default;
    TempFile(TempFile&& other) noexcept;
    TempFile& operator=(TempFile&& other) noexcept;
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile();

    // Adds bytes at the end.
    Status append(std::string_view data);

    int fd() const { return fd_; }
    std::uint64_t size() const { return size_; }
    // A path that opens the file again, while this value holds it open,
    // with a position of its own at the start: each reader (each attempt
    // of an upload, say) reads it whole, wherever another stopped.
    std::filesystem::path reopen_path() const;

private:
    explicit TempFile(int fd) : fd_(fd) {}

    int fd_ = -1;
    std::uint64_t size_ = 0;
};

}  // namespace velmora
