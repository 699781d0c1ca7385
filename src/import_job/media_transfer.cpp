// One media file of a W&B run: download, probe, upload, each stage timed.

#include "import_job/media_transfer.hpp"

#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "cloud/media_upload.hpp"
#include "async/blocking.hpp"
#include "logging/log.hpp"
#include "files/read_file.hpp"
#include "basics/text.hpp"
#include "export_wandb/download.hpp"
#include "import_job/client.hpp"
#include "import_wandb/media_sniff.hpp"

namespace velmora {
namespace fs = std::filesystem;

namespace {

// This caps what the sniffers see, so a property stored beyond the first 65536 bytes of a file
// can't come from the head alone.
constexpr std::size_t kProbeBytes = 65536;

// The comparison is case-sensitive, so callers pass text that is already lower-case.
bool ends_with_any(std::string_view s, std::initializer_list<std::string_view> suffixes) {
    for (auto suffix : suffixes)
        if (s.ends_with(suffix)) return true;
    return false;
}

// The first read of at most 64 KiB of the file open as `fd`.
Result<std::string> read_probe_bytes(int fd, const fs::path& shown) {
    std::string buf(kProbeBytes, '\0');
    auto n = read_at_most(fd, 0, buf.data(), buf.size());
    if (!n) return Error::msg(fmt::format("Failed to read media {}: {}", shown.string(), n.error().display()));
    // The buffer starts at full size and shrinks to what was read: a 1000-byte file gives a
    // 1000-character string, with no zero padding for the sniffers to misread.
    buf.resize(*n);
    return buf;
}

// A descriptor closed with its owner.
struct OpenFile {
    explicit OpenFile(int f) : fd(f) {}
    // Two copies would close the same descriptor number twice, and the second close could hit an
    // unrelated file opened in between.
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    ~OpenFile() {
        if (fd >= 0) ::close(fd);
    }
    int fd;
};

}  // namespace

// Fractions are cut off, so 1.9 ms gives 1. Zero and negative durations return early because a
// negative count cast to unsigned would become a huge number.
std::uint64_t whole_ms(std::chrono::steady_clock::duration d) {
    if (d.count() <= 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    // The test subtracts from the maximum, which can't wrap, whereas testing a + b afterwards
    // would see a sum that already had. With b = 2, any a above max - 2 gives max.
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The order of the tests decides mixed cases. "media/audio/clip.mp4" is audio because the audio
// folder is tested first, but "media/images/clip.mp4" is video because the video extensions come
// before the image folders. A folder counts only with a slash on both sides, so a path starting
// with "audio/" is judged by the later tests.
std::string infer_media_type(std::string_view path) {
    const std::string p = ascii_lowercase(path);
    if (p.find("/audio/") != std::string::npos) return "audio";
    if (ends_with_any(p, {".wav", ".mp3", ".flac", ".ogg"})) return "audio";
    if (p.find("/video/") != std::string::npos) return "video";
    if (ends_with_any(p, {".mp4", ".mov", ".webm", ".mkv", ".avi", ".m4v"})) return "video";
    if (p.find("/images/") != std::string::npos || p.find("/image/") != std::string::npos) return "image";
    if (ends_with_any(p, {".png", ".jpg", ".jpeg", ".gif", ".bmp", ".webp", ".svg"})) return "image";
    return "unknown";
}

std::string default_media_storage_key(std::string_view file_name) {
    // "media/" must stay last: it is a prefix of the other three and would leave "images/cat.png"
    // where "cat.png" is wanted. Matching is case-sensitive, unlike in infer_media_type.
    for (std::string_view prefix : {"media/images/", "media/audio/", "media/video/", "media/"})
        if (file_name.starts_with(prefix)) return std::string(file_name.substr(prefix.size()));
    return std::string(file_name);
}

// The index keeps apart files that share a last component: "media/images/a/cat.png" at index 3 for
// id "r1" becomes "velmora-wandb-r1-media-3-cat.png", and another cat.png at index 4 gets its own
// name.
std::string temp_media_file_name(std::string_view external_id, std::uint64_t index, std::string_view file_name) {
    // The last component as a path library sees it: nothing after a final
    // "/", and "." or ".." are no name.
    std::string_view last = file_name;
    if (auto slash = last.rfind('/'); slash != std::string_view::npos) last = last.substr(slash + 1);
    // A NUL byte is refused too, since system calls that take a C string would end the name there.
    if (last.empty() || last == "." || last == ".." || !is_valid_utf8(last) ||
        last.find('\0') != std::string_view::npos)
        last = "media.bin";
    return fmt::format("velmora-wandb-{}-media-{}-{}", external_id, index, last);
}

Result<TempMediaFile> create_temp_media_file(JobTempDirHandle dir, std::string_view external_id, std::uint64_t index,
                                             std::string_view file_name) {
    auto name = dir->create_file(temp_media_file_name(external_id, index, file_name));
    if (!name) return std::move(name).take_error();
    // The handle is moved only here, after create_file has used it. On the error path above no
    // owner exists yet, so no removal is attempted.
    return TempMediaFile(std::move(dir), std::move(*name));
}

TempMediaFile::~TempMediaFile() {
    // An empty handle means there is nothing to remove. The defaulted move relies on this: the
    // moved-from handle has to be left empty, or the file would be removed while its new owner
    // still needs it.
    if (!dir_) return;
    // A destructor has no way to return the failure, so it is logged and dropped.
    if (Status removed = dir_->remove_file(name_); !removed)
        log::write(log::Level::Warn, kImportJobLog, "failed to clean up temp media file: " + removed.error().display(),
                   {log::field("path", (dir_->folder() / name_).string())});
}

boost::asio::awaitable<Result<WandbFile>> refresh_media_download_url(WandbClient wandb, std::string entity,
                                                                     std::string project, std::string run_name,
                                                                     WandbFile file) {
    // Only the name of the old record is used for the lookup; its other fields, the expired URL
    // among them, are discarded.
    co_return co_await refresh_wandb_file_url(std::move(wandb), std::move(entity), std::move(project),
                                              std::move(run_name), std::move(file.name));
}

// The steps run strictly in sequence, and the first failure returns its error without the timings
// gathered so far. The temporary file is not removed here on any path; that is left to whoever
// owns its name.
boost::asio::awaitable<Result<MediaUploadTiming>> transfer_wandb_media_file(MediaTransferRequest req) {
    MediaUploadTiming timing;
    timing.file_name = req.file.name;
    timing.media_type = infer_media_type(req.file.name);
    // This comes before the clock, the network and the temporary file are used, so "video" and
    // "unknown" files cost nothing and keep all durations at 0.
    if (timing.media_type != "audio" && timing.media_type != "image") {
        timing.skip_warning = fmt::format("Skipped unsupported W&B media file {} (detected type: {})", req.file.name,
                                          timing.media_type);
        // Nothing was downloaded to measure, so the declared size is reported.
        timing.size_bytes = req.file.sizeBytes;
        co_return timing;
    }
    Clock& clock = *req.wandb.clock;

    // Download.
    const auto download_start = clock.now();
    {
        WandbClient wandb = req.wandb;
        // Both steps capture by value, so they can run repeatedly without reaching back into req.
        // Each attempt takes a new URL but writes to the same folder and name.
        TransferStep<std::uint64_t> transfer = [wandb, folder = req.temp_dir->folder(), name = req.temp_name,
                                                listed = listed_size_of(req.file, req.run_state)](std::string url) {
            return stream_wandb_file_to_path(wandb, std::move(url), folder, name, kTempFileMode, listed);
        };
        // A coroutine lambda keeps its captures in the closure, not in the coroutine frame, so the
        // closure has to outlive the awaitable it returns.
        RefreshStep refresh = [wandb, entity = req.entity, project = req.project, run_name = req.run_name,
                               file = req.file]() -> boost::asio::awaitable<Result<RefreshedSource>> {
            auto f = co_await refresh_media_download_url(wandb, entity, project, run_name, file);
            if (!f.ok()) co_return std::move(f).take_error();
            co_return RefreshedSource(std::move(*f));
        };
        Json context = file_download_context(req.entity, req.project, req.run_name, req.file.name);
        auto got = co_await download_with_url_refresh<std::uint64_t>(req.wandb, initial_download_url(req.file),
                                                                     std::move(transfer), std::move(refresh),
                                                                     req.file, std::move(context));
        if (!got.ok()) co_return std::move(got).take_error();
    }
    // Time spent renewing URLs and repeating the transfer counts as download time.
    timing.download_ms = whole_ms(clock.now() - download_start);

    // Probe, through one descriptor of the file in the job's folder: the
    // probe, the size and the upload read the very file downloaded.
    const auto probe_start = clock.now();
    // This path serves only for messages; the file itself is opened by name through the job's
    // folder handle.
    const fs::path shown = req.temp_dir->folder() / req.temp_name;
    auto open = [dir = req.temp_dir, name = req.temp_name] { return dir->open_file(name); };
    Result<int> opened = co_await run_blocking(std::move(open));
    if (!opened.ok()) co_return std::move(opened).take_error();
    // Ownership is taken at once, so every later co_return closes the descriptor. It stays open
    // until the upload below has finished with it.
    const OpenFile file{*opened};
    auto probe_read = [fd = file.fd, shown] { return read_probe_bytes(fd, shown); };
    Result<std::string> head = co_await run_blocking(std::move(probe_read));
    if (!head.ok()) co_return std::move(head).take_error();
    struct stat st {};
    if (::fstat(file.fd, &st) != 0)
        co_return Error::msg(fmt::format("Failed to stat media {}: {}", shown.string(), Error::last_os().display()));
    const std::uint64_t length = static_cast<std::uint64_t>(st.st_size);
    // The staged-media budget was counted on W&B's declared size; a body
    // larger than the whole budget is refused whatever W&B declared.
    if (length > kMaxStagedMediaBytes)
        co_return Error::msg(fmt::format("Media file {} is {} bytes, which exceeds the staged-media budget of {} bytes",
                                         req.file.name, length, kMaxStagedMediaBytes));

    MediaItem item;
    item.run_id = req.external_id;
    item.storage_key = req.external_id;
    item.media_type = timing.media_type;
    if (req.history_entry) {
        // The sign is checked before the cast below, which would turn -1 into
        // 18446744073709551615.
        if (req.history_entry->step < 0)
            co_return Error::msg(
                fmt::format("Invalid negative media step {} for file {}", req.history_entry->step, req.file.name));
        item.key = req.history_entry->history_key;
        item.step = static_cast<std::uint64_t>(req.history_entry->step);
        item.caption = req.history_entry->caption.value_or("");
    } else {
        // Without a history entry, "media/images/cat.png" at index 3 is registered under key
        // "cat.png" at step 3.
        item.key = default_media_storage_key(req.file.name);
        item.step = req.index;
    }
    // The content type comes from the bytes, while the item's media type was settled from the path
    // before the download.
    const std::string content_type = sniff_media_content_type(*head);
    if (timing.media_type == "audio") {
        // The full length is passed along because the head may be only the start of a longer
        // recording.
        AudioProbe probe = sniff_audio_sample_rate(*head, length);
        item.sample_rate = probe.sample_rate;
        item.channels = probe.channels;
        item.duration_seconds = probe.duration_seconds;
    } else if (auto size = sniff_image_size(*head)) {
        // An image whose dimensions can't be found in the head is still uploaded, just without
        // width and height.
        item.width = size->width;
        item.height = size->height;
    }
    timing.probe_ms = whole_ms(clock.now() - probe_start);

    // Upload.
    auto uploaded = co_await upload_open_media_file(req.ingest, std::move(item), content_type, file.fd, shown);
    if (!uploaded.ok()) co_return std::move(uploaded).take_error();
    timing.register_timings = uploaded->register_timings;
    timing.presign_ms = uploaded->presign_ms;
    timing.put_ms = uploaded->put_ms;
    timing.register_ms = uploaded->register_ms;
    // The upload's own total is added rather than its three parts: 1200 ms of download, 15 ms of
    // probe and an upload total of 800 ms give 2015.
    timing.total_ms = saturating_add(saturating_add(timing.download_ms, timing.probe_ms), uploaded->total_ms);
    // This is the size measured on disk, which may differ from the one W&B declared.
    timing.size_bytes = length;
    co_return timing;
}

}  // namespace velmora
