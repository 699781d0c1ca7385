/*
 * Each upload is a coroutine that takes the same steps: read the file, probe the bytes, fill a
 * MediaItem and pass item and bytes to upload_media_bytes. An unreadable file, a negative step or
 * a failed upload comes back as an error Status, while bytes the probes cannot read only leave
 * properties unset. The outcome of a successful upload is dropped, so the caller learns only that
 * it went through.
 */
#include "import_wandb/media_upload.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "cloud/media_upload.hpp"
#include "async/blocking.hpp"
#include "files/open_path.hpp"
#include "files/held_folder.hpp"
#include "basics/text.hpp"
#include "import_wandb/media_sniff.hpp"

namespace velmora {
namespace fs = std::filesystem;

namespace {

// The file read from its run folder, through links only while they stay
// inside: whatever stands at its name by now, nothing outside is read.
boost::asio::awaitable<Result<std::string>> read_whole(HeldFolder folder, fs::path relative) {
    // The closure owns the folder and the path, so the read needs nothing from this frame while
    // run_blocking carries it out.
    auto read = [folder = std::move(folder), relative = std::move(relative)]() -> Result<std::string> {
        return read_and_close(folder.open_file(relative, Open::Read | Open::LinksInside | Open::RegularOnly | Open::ReasonOnly));
    };
    Result<std::string> bytes = co_await run_blocking(std::move(read));
    co_return bytes;
}

}  // namespace

boost::asio::awaitable<Status> upload_run_audio(IngestClient client, std::string run_id, AudioEntry entry) {
    // Tested before the file is read and before the unsigned cast below, which would turn -1 into
    // 18446744073709551615.
    if (entry.step < 0)
        co_return Error::msg(fmt::format("Invalid negative step {} for audio {}", entry.step, entry.history_key));
    Result<std::string> bytes = co_await read_whole(entry.folder, entry.relative);
    if (!bytes.ok()) {
        const std::string& raw = entry.path.native();
        // A path that is not valid UTF-8 is left empty here, whereas upload_run_media puts it
        // through utf8_lossy.
        co_return Error::msg(fmt::format("Failed to read {}: {}", is_valid_utf8(raw) ? raw : std::string(),
                                         bytes.error().display()));
    }
    AudioProbe probe = sniff_audio_sample_rate(*bytes, bytes->size());
    MediaItem item;
    item.run_id = run_id;
    item.storage_key = run_id;
    item.step = std::uint64_t(entry.step);
    item.key = entry.history_key;
    item.media_type = "audio";
    item.caption = entry.caption;
    item.duration_seconds = probe.duration_seconds;
    // The rate in the file's own header wins; the entry's is used only when the probe found none.
    item.sample_rate = probe.sample_rate ? probe.sample_rate : entry.sample_rate;
    item.channels = probe.channels;
    // The bytes are moved out here, so whatever is taken from them has to be read before.
    Result<MediaUploadOutcome> sent = co_await upload_media_bytes(std::move(client), std::move(item), std::move(*bytes));
    if (!sent.ok()) co_return std::move(sent).take_error();
    co_return ok_status();
}

boost::asio::awaitable<Status> upload_run_media(IngestClient client, std::string run_id, MediaEntry entry,
                                                std::uint64_t position) {
    Result<std::string> bytes = co_await read_whole(entry.folder, entry.relative);
    if (!bytes.ok())
        co_return Error::msg(fmt::format("Failed to read {}: {}", utf8_lossy(entry.path.native()), bytes.error().display()));
    // The list position stands in only when the entry has no step: position 7 gives 7 without one,
    // and 3 with a step of 3.
    std::uint64_t step = position;
    if (entry.step) {
        if (*entry.step < 0)
            co_return Error::msg(fmt::format("Invalid negative step {} for media key {}", *entry.step, entry.key));
        step = std::uint64_t(*entry.step);
    }
    MediaItem item;
    item.run_id = run_id;
    item.storage_key = run_id;
    item.step = step;
    item.key = entry.key;
    item.media_type = entry.kind;
    item.caption = entry.caption.value_or("");
    // A kind other than these two is uploaded with no probed properties.
    if (entry.kind == "audio") {
        AudioProbe probe = sniff_audio_sample_rate(*bytes, bytes->size());
        item.duration_seconds = probe.duration_seconds;
        item.sample_rate = probe.sample_rate;
        item.channels = probe.channels;
    } else if (entry.kind == "image") {
        if (auto size = sniff_image_size(*bytes)) {
            item.width = size->width;
            item.height = size->height;
        }
    }
    Result<MediaUploadOutcome> sent = co_await upload_media_bytes(std::move(client), std::move(item), std::move(*bytes));
    if (!sent.ok()) co_return std::move(sent).take_error();
    co_return ok_status();
}

}  // namespace velmora
