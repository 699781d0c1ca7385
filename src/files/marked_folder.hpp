#pragma once
// The folders velmora makes for itself in a shared place (an import job's
// temporary folder, the reporter's socket folder) and the one rule for
// removing what a killed process left there. A name is no proof: anyone who
// may rename in the place can give a folder of the user's the name velmora
// uses. So each folder carries a mark, a file velmora makes inside it right
// right after making it, with O_EXCL, and keeps locked (flock) for as long as its
// process lives; the kernel drops the lock with the process. A clean-up
// removes a folder only when the folder is the user's with mode exactly
// 0700 and holds the mark as a regular file of the user's with one link
// that no live process holds locked. A folder without a mark (one an older
// velmora left, or anyone's) is left alone.

#include <filesystem>
#include <optional>
#include <string_view>

#include "files/held_folder.hpp"
#include "basics/result.hpp"

namespace velmora {

inline constexpr std::string_view kFolderMarkName = ".velmora-mark";

// The locked mark of a folder this process made; closing it lets go.
class FolderMark {
public:
    FolderMark() = default;
    explicit FolderMark(int fd) : fd_(fd) {}
    FolderMark(FolderMark&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    FolderMark& operator=(FolderMark&& other) noexcept;
    FolderMark(const FolderMark&) = delete;
    FolderMark& operator=(const FolderMark&) = delete;
    ~FolderMark();

private:
    int fd_ = -1;
};

// A private folder (make_private_folder) with its mark made and locked.
struct MarkedFolder {
    std::filesystem::path name;
    HeldFolder folder;
    FolderMark mark;
};

// A new marked folder "<prefix>XXXXXX" below `parent`. None when someone
// got in between (a thing of theirs at the name, or a clean-up that took
// the folder before its mark was locked): the caller tries again. An error
// is the system's (making the folder or the mark), bare.
Result<std::optional<MarkedFolder>> make_marked_folder(const HeldFolder& parent, std::string_view prefix);

// Removes a folder this process made (`name` in `parent`, held as `folder`,
// its mark `mark`): its content through the folder held (the mark last),
// then its name, only while that name still is this folder. A name someone
// swapped for a link or another folder is left alone (the folder itself,
// wherever it went, is emptied). The mark is let go only once the folder
// is gone.
Status remove_marked_folder(const HeldFolder& parent, const std::filesystem::path& name, const HeldFolder& folder,
                            FolderMark& mark);

// Removes `name` in `parent` when it is a folder velmora made whose
// process is gone (the rule above); true when removed, false when it is
// not one (or its process still lives). An error when one was found and
// could not be removed.
Result<bool> remove_abandoned_marked_folder(const HeldFolder& parent, const std::filesystem::path& name);

}  // namespace velmora
