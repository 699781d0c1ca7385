#pragma once
// Writing a file so that a reader (or a process killed half-way) sees either
// its old or its new content, never a part: the data goes to the sibling
// "<name>.tmp", which is then renamed over the target. Nothing is synced to
// disk; this guards against a dying process, not a dying machine.

#include <filesystem>
#include <string_view>

#include "common/result.hpp"

namespace velmora {

// Errors are the operating system's, unchanged. After a failed rename the
// temporary file stays and the target keeps its old content.
Status write_file_atomically(const std::filesystem::path& path, std::string_view data);

// The temporary sibling that write_file_atomically uses.
std::filesystem::path atomic_temp_path(const std::filesystem::path& path);

// The same rule for content written in parts, too long to hold at once:
// the parts go to the temporary sibling, commit() renames it over the
// target. Dropped without a commit, the temporary file is removed and the
// target keeps its old content.
class AtomicFileWriter {
public:
    static Result<AtomicFileWriter> open(const std::filesystem::path& path);
    AtomicFileWriter(AtomicFileWriter&& other) noexcept;
    AtomicFileWriter& operator=(AtomicFileWriter&& other) noexcept;
    AtomicFileWriter(const AtomicFileWriter&) = delete;
    AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;
    ~AtomicFileWriter();

    Status append(std::string_view data);
    Status commit();

private:
    AtomicFileWriter() = default;
    void abandon();

    std::filesystem::path path_;
    int fd_ = -1;
};

}  // namespace velmora
