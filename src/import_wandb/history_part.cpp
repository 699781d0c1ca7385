#include "import_wandb/history_part.hpp"

#include <unistd.h>


namespace velmora {
namespace fs = std::filesystem;

FileIdentity file_identity(const struct stat& st) {
    return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

Result<std::shared_ptr<formats::ByteSource>> open_history_part(const HistoryPart& part) {
    auto opened =
        part.folder.open_file(part.relative, Open::Read | Open::LinksInside | Open::RegularOnly | Open::ReasonOnly);
    if (!opened) return std::move(opened).take_error();
    // Compared on the open descriptor: what is read is what was checked,
    // whatever the path leads to a moment later.
    if (file_identity(opened->status()) != part.identity)
        return Error::msg("the file was replaced after the scan (it is not the file the scan checked)");
    return formats::file_source(opened->release());
}

}  // namespace velmora
