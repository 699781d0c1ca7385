/*
 * Stores a confirmed stop as one small JSON object in the run folder and reads it back. The write
 * path stamps the current time and replaces the file through the state-file helper, with the
 * calling process's own pid when the reporter records its finish. The read path accepts any object
 * that has `stop`, and the match test then compares the pid read with the one the metadata names.
 */
#include "sync_state/finish_record.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "cloud/stop_event.hpp"
#include "sync_state/state_files.hpp"

namespace velmora {

namespace fs = std::filesystem;

Status write_finish_record(const HeldFolder& run_dir, const Json& stop, std::optional<std::int32_t> reporter_pid) {
    Json record = Json::object();
    record["stop"] = stop;
    record["reporter_pid"] = reporter_pid ? Json(*reporter_pid) : Json(nullptr);
    record["confirmed_at_ms"] = unix_now_ms();
    return write_sidecar_atomically(run_dir, kFinishRecordFileName, json_compact(record));
}

Status record_reporter_finish(const HeldFolder& run_dir, const Json& stop) {
    return write_finish_record(run_dir, stop, static_cast<std::int32_t>(::getpid()));
}

Result<std::optional<FinishRecord>> read_finish_record(const HeldFolder& run_dir) {
    const fs::path path = run_dir / kFinishRecordFileName;
    auto text = read_state_file_text(run_dir, kFinishRecordFileName);
    if (!text) return text.error();
    if (!*text) return std::optional<FinishRecord>{};
    auto parsed = parse_state_json(**text);
    // Only `stop` is required: the pid and the time are optional below, and a missing or mistyped
    // one is no error.
    if (!parsed || !parsed->is_object() || !parsed->contains("stop"))
        return Error::msg(fmt::format("Failed to parse finish record {}: {}", path.string(),
                                      parsed ? std::string("missing field `stop`") : parsed.error().display()));
    FinishRecord record;
    record.stop = (*parsed)["stop"];
    // A null pid, as written for an unknown reporter, leaves the field empty, and such a record
    // matches only metadata without a pid.
    if (const auto& pid = (*parsed)["reporter_pid"]; pid.is_number_integer())
        record.reporter_pid = static_cast<std::int32_t>(pid.get<std::int64_t>());
    if (const auto& at = (*parsed)["confirmed_at_ms"]; at.is_number_unsigned())
        record.confirmed_at_ms = at.get<std::uint64_t>();
    return std::optional<FinishRecord>(std::move(record));
}

bool finish_record_matches(const FinishRecord& record, std::optional<std::int32_t> metadata_pid) {
    // Without a pid in the metadata there is nothing to tell reporters
    // apart by; the record is the best knowledge there is.
    return !metadata_pid || record.reporter_pid == metadata_pid;
}

}  // namespace velmora
