/*
 * Keeps a JSON record of a stop that was confirmed, together with the reporter's pid and the time
 * of writing. The writer replaces the file in one step, and the reader tells a missing record
 * (empty optional) from a damaged one (error). Comparing the recorded pid with the one in the
 * metadata shows whether a record belongs to that reporter.
 */
#include "sync/finish_record.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "reporter/stop_event.hpp"

namespace velmora {

namespace fs = std::filesystem;

namespace {

// Temporary sibling, then rename: a reader sees the old record or the new.
Status write_whole_then_rename(const fs::path& path, std::string_view data) {
    auto tmp = path;
    // Appended to the full name, so the sibling stays in the same directory and the rename never
    // crosses a filesystem.
    tmp += ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out) return Error::last_os();
        out.write(data.data(), static_cast<std::streamsize>(data.size()));
        // Closing flushes what is still buffered, so a full disk may show only here. Checking
        // afterwards keeps a short file from being renamed over a good record.
        out.close();
        if (!out) return Error::last_os();
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) return Error::last_os();
    return ok_status();
}

}  // namespace

fs::path finish_record_path(const fs::path& run_dir) { return run_dir / kFinishRecordFileName; }

Status write_finish_record(const fs::path& path, const Json& stop, std::optional<std::int32_t> reporter_pid) {
    Json record = Json::object();
    record["stop"] = stop;
    record["reporter_pid"] = reporter_pid ? Json(*reporter_pid) : Json(nullptr);
    record["confirmed_at_ms"] = unix_now_ms();
    return write_whole_then_rename(path, json_compact(record));
}

Status record_reporter_finish(const fs::path& run_dir, const Json& stop) {
    return write_finish_record(finish_record_path(run_dir), stop, static_cast<std::int32_t>(::getpid()));
}

Result<std::optional<FinishRecord>> read_finish_record(const fs::path& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return std::optional<FinishRecord>{};
    std::ifstream in(path, std::ios::binary);
    if (!in) return Error::last_os();
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return Error::last_os();

    Json parsed = Json::parse(text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object() || !parsed.contains("stop"))
        return Error::msg("Failed to parse finish record " + path.string());
    FinishRecord record;
    record.stop = parsed["stop"];
    // A missing key reads as null here, fails the type check and leaves the field unset; only
    // "stop" is required.
    if (const auto& pid = parsed["reporter_pid"]; pid.is_number_integer())
        record.reporter_pid = static_cast<std::int32_t>(pid.get<std::int64_t>());
    if (const auto& at = parsed["confirmed_at_ms"]; at.is_number_unsigned())
        record.confirmed_at_ms = at.get<std::uint64_t>();
    return std::optional<FinishRecord>(std::move(record));
}

bool finish_record_matches(const FinishRecord& record, std::optional<std::int32_t> metadata_pid) {
    // Two empty pids match; an empty one never matches a number.
    return record.reporter_pid == metadata_pid;
}

}  // namespace velmora
