#include "wal/aside_file_write.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "basics/file_error.hpp"
#include "files/held_folder.hpp"
#include "files/read_file.hpp"

namespace velmora {

namespace fs = std::filesystem;

namespace {

// Names tried past the first before giving up: each taken one is something
// planted, or a keep of other bytes.
constexpr int kNumberedNames = 1000;

fs::path numbered(const fs::path& name, int n) {
    if (n == 0) return name;
    fs::path out = name;
    out += "." + std::to_string(n);
    return out;
}

// Whether the open files `a` and `b` hold the same bytes.
Result<bool> same_bytes(int a, int b) {
    struct stat sa {}, sb {};
    if (::fstat(a, &sa) != 0 || ::fstat(b, &sb) != 0) return Error::last_os();
    if (sa.st_size != sb.st_size) return false;
    constexpr std::size_t kPiece = 1 << 16;
    std::string pa(kPiece, '\0'), pb(kPiece, '\0');
    for (std::uint64_t at = 0; at < std::uint64_t(sa.st_size);) {
        auto na = read_at_most(a, at, pa.data(), kPiece);
        if (!na) return na.error();
        auto nb = read_at_most(b, at, pb.data(), kPiece);
        if (!nb) return nb.error();
        if (*na != *nb || *na == 0) return false;
        if (std::memcmp(pa.data(), pb.data(), *na) != 0) return false;
        at += *na;
    }
    return true;
}

// Whether `name` in `folder` is an earlier keep of what `fd` holds; when it
// is, it is flushed to disk with its folder, as a keep of our own would be.
Result<bool> kept_already(int fd, const HeldFolder& folder, const fs::path& name) {
    if (!kept_aside_file(folder, name)) return false;
    auto opened = folder.open_file(name, Open::Read | Open::RegularOnly | Open::MarkOrLock);
    if (!opened) return false;
    auto same = same_bytes(fd, opened->fd());
    if (same && *same && ::fsync(opened->fd()) != 0) same = Error::last_os();
    (void)opened->close();
    if (!same) return file_error(same.error(), "read", (folder / name).string());
    if (*same)
        if (Status synced = folder.sync(); !synced) return file_error(synced.error(), "write", folder.path().string());
    return *same;
}

}  // namespace

Result<AtomicFileWriter> open_aside_file(const HeldFolder& folder, const fs::path& name) {
    AtomicFileOptions options = kRunFileOptions;
    options.durable = true;
    return AtomicFileWriter::open(folder, name, options);
}

Result<fs::path> keep_aside(AtomicFileWriter& out, const HeldFolder& folder, const fs::path& name) {
    for (int n = 0; n <= kNumberedNames; ++n) {
        const fs::path candidate = numbered(name, n);
        out.rename_target(candidate);
        auto made = out.commit_as_new();
        if (made) return candidate;
        if (made.error().os_code() != EEXIST) return made.error();
        auto same = kept_already(out.fd(), folder, candidate);
        if (!same) return same.error();
        if (*same) return candidate;
    }
    return file_error(Error::os(EEXIST), "create", (folder / name).string());
}

Result<fs::path> move_aside(const HeldFolder& folder, const fs::path& from, const fs::path& name) {
    for (int n = 0; n <= kNumberedNames; ++n) {
        const fs::path candidate = numbered(name, n);
        Status moved = folder.rename(from, candidate, Replace::Refused);
        if (moved) {
            (void)folder.sync();
            return candidate;
        }
        if (moved.error().os_code() != EEXIST) return file_error(moved.error(), "move", (folder / from).string());
    }
    return file_error(Error::os(EEXIST), "move", (folder / from).string());
}

bool kept_aside_file(const HeldFolder& folder, const fs::path& name) {
    // Only the user's own regular file of one name, or folder, can be a
    // keep of ours.
    return folder.stat(name, Open::MarkOrLock).ok();
}

}  // namespace velmora
