#include "config/private_file.hpp"
#include "common/atomic_file.hpp"


namespace velmora {

namespace fs = std::filesystem;

namespace {

// The file a rewrite must replace: the target of a chain of links.
fs::path final_target(const fs::path& path) {
    fs::path current = path;
    for (int depth = 0; depth < 40; ++depth) {
        std::error_code ec;
        if (!fs::is_symlink(current, ec)) return current;
        fs::path next = fs::read_symlink(current, ec);
        if (ec) return current;
        current = next.is_absolute() ? next : current.parent_path() / next;
    }
    return current;
}

// Mode 0600 from the first byte, flushed to disk with its folder.
constexpr AtomicFileOptions kPrivate{.mode = 0600, .exact_mode = true, .durable = true};

}  // namespace

Status write_private_file(const fs::path& path, std::string_view text) {
    return write_file_atomically(final_target(path), text, kPrivate);
}

Status write_new_private_file(const fs::path& path, std::string_view text) {
    auto writer = AtomicFileWriter::open(path, kPrivate);
    if (!writer) return writer.error();
    if (auto written = writer->append(text); !written) return written;
    return writer->commit_as_new();
}

}  // namespace velmora
