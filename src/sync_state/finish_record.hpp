#pragma once
// The record that a run's stop was confirmed by the ingest service.
//
// The pending finish file disappears once the service has the stop, and a
// dead reporter without a pending finish otherwise reads as a crash. This
// record lets sync tell a run that ended cleanly from one that crashed, so a
// finished run is never re-registered, replayed or stopped a second time.
// The reporter writes it after a confirmed stop, before it removes the
// pending finish; sync writes it after its own stop landed.

#include <cstdint>
#include <filesystem>
#include <optional>

#include "files/held_folder.hpp"
#include "json/json_write.hpp"
#include "basics/result.hpp"

namespace velmora {

inline constexpr const char* kFinishRecordFileName = ".velmora-finish-confirmed.json";

// The file's content: {"stop":…,"reporter_pid":…,"confirmed_at_ms":…}.
struct FinishRecord {
    Json stop;
    // The reporter whose stop it was. A later reporter of the same run
    // directory (a resumed run) has another pid, which makes the record
    // stale for it.
    std::optional<std::int32_t> reporter_pid;
    std::uint64_t confirmed_at_ms = 0;
};

// Written compactly in the run folder held open, through the state-file
// rule (state_files.hpp).
Status write_finish_record(const HeldFolder& run_dir, const Json& stop, std::optional<std::int32_t> reporter_pid);

// For the reporter's finish: the record in `run_dir`, naming this process.
Status record_reporter_finish(const HeldFolder& run_dir, const Json& stop);

// None when the file is missing; an error when it cannot be read or parsed.
Result<std::optional<FinishRecord>> read_finish_record(const HeldFolder& run_dir);

// Whether the record speaks for the reporter the metadata names now (any
// record does when the metadata names none).
bool finish_record_matches(const FinishRecord& record, std::optional<std::int32_t> metadata_pid);

}  // namespace velmora
