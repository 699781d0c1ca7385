/*
 * Writes private text through the atomic writer with one shared set of options, either replacing a
 * file or creating one that must not exist yet.
 */
#include "config/private_file.hpp"
#include "files/atomic_file.hpp"

namespace velmora {

namespace fs = std::filesystem;

namespace {

// Mode 0600 from the first byte, flushed to disk with its folder.
constexpr AtomicFileOptions kPrivate{.mode = 0600, .exact_mode = true, .durable = true};

}  // namespace

Status write_private_file(const OwnedName& at, std::string_view text) {
    return write_file_atomically(at.folder_to_write(), at.name(), text, kPrivate);
}

Status write_new_private_file(const HeldFolder& folder, const fs::path& name, std::string_view text) {
    auto writer = AtomicFileWriter::open(folder, name, kPrivate);
    if (!writer) return writer.error();
    // Returning here skips the commit, so text that was only partly written is not put under the
    // final name.
    if (auto written = writer->append(text); !written) return written;
    return writer->commit_as_new();
}

}  // namespace velmora
