#pragma once
// The run directory's state files: small JSON files recording what the
// ingest service has not confirmed yet (the stop, the last snapshot, a
// histogram replay, the config). The reporter writes them while it runs;
// `sync` reads them after the reporter is gone, finishes the work and
// removes them.
//
// Write rule: the atomic-file rule (files/atomic_file.hpp), so a reader
// never sees a partial file. Read rule: a missing file is none; unreadable
// bytes, invalid UTF-8 or invalid JSON are errors.
// No operation here logs; callers decide what a failure means.

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/batcher.hpp"
#include "files/held_folder.hpp"
#include "json/json_write.hpp"
#include "basics/result.hpp"

namespace velmora {

inline constexpr const char* kPendingFinishFile = ".velmora-pending-finish.json";
inline constexpr const char* kPendingSnapshotFile = ".velmora-pending-snapshot.json";
inline constexpr const char* kHistogramsPreparedFile = ".velmora-pending-histograms-prepared.json";
inline constexpr const char* kHistogramsCommittedFile = ".velmora-pending-histograms-committed.json";
inline constexpr const char* kRunConfigStateFile = ".velmora-run-config-state.json";
// The SDK's word on the run's registration, written by the reporter.
inline constexpr const char* kInitStatusFile = "init.status";

// The run's own files, below its `files` folder, which the SDK makes and
// others may write in: each is reached from the run folder held open, never
// through a link (files/held_folder.hpp).
inline constexpr const char* kMetadataFile = "files/velmora-metadata.json";
inline constexpr const char* kConfigJsonFile = "files/config.json";
inline constexpr const char* kConsoleLogFile = "files/output.log";
inline constexpr const char* kGitDiffFile = "files/diff.patch";
inline constexpr const char* kSummaryFile = "files/velmora-summary.json";

// The run's config and metric definitions, as last set by the SDK.
struct PersistedRunConfigState {
    Json config;
    std::optional<Json> metric_definitions;  // none: absent or null in the file
};

// Histogram rows of a replay batch and the snapshot that goes after them.
struct PendingHistogramReplay {
    std::string run_id;
    std::string histograms_tsv;
    Json snapshot;
    std::uint32_t generation = 0;
    // The limits the rows were (and are to be) cut into batches with, so
    // that whoever completes the replay sends the same batches under the
    // same ids, whatever its own limits. Absent in files an earlier release
    // wrote: those are cut with the completer's limits.
    std::optional<BatchLimits> batch_limits = std::nullopt;
    // The file's limits are not four unsigned numbers: `batch_limits` then
    // holds the default histogram limits, which every completer cuts with
    // alike, so that the batch ids still repeat (the completer's own would
    // differ from one completer to the next).
    bool batch_limits_unreadable = false;
    // Set on a committed replay whose rows were emptied from the log by a
    // reporter that could not send them: what the log holds since was
    // logged behind the replay and is still to be sent. Written only when
    // set; absent reads as unset, as in files written before it existed.
    bool wal_truncated = false;
};

// Every state file is a name right in the run folder, held open since the
// run folder was first opened: it is reached from there, never through a
// link, and a run folder named through a link that is re-pointed later
// keeps getting its files. Errors name the file as `folder / name`.

// The write rule. Fails with "Invalid sidecar path: {}" when the name is
// not a usable file name (it ends in "..", is a root, or is not UTF-8).
Status write_sidecar_atomically(const HeldFolder& folder, const std::filesystem::path& name, std::string_view data);
// The same for a text made of parts, written one after the other (a large
// part is then not copied into one text first).
Status write_sidecar_atomically(const HeldFolder& folder, const std::filesystem::path& name,
                                std::initializer_list<std::string_view> parts);

// Deletes a state file (a link there itself, never what it leads to), and
// a temporary sibling a killed write left; a missing file is success.
Status remove_state_file(const HeldFolder& folder, const std::filesystem::path& name);

// Compact JSON through the write rule.
Status write_json_state_file(const HeldFolder& folder, const std::filesystem::path& name, const Json& value);
// {"stop":<event>}
Status write_pending_finish_file(const HeldFolder& folder, const std::filesystem::path& name, const Json& event);
// {"config":…,"metric_definitions":…|null}
Status write_run_config_state(const HeldFolder& folder, const std::filesystem::path& name,
                              const PersistedRunConfigState& state);
// {"run_id":…,"histograms_tsv":…,"snapshot":…,"generation":…[,"wal_truncated":true]}
Status write_pending_histogram_replay(const HeldFolder& folder, const std::filesystem::path& name,
                                      const PendingHistogramReplay& replay);

// The stop event: from {"stop":…}, or from the older forms {"status":"…"}
// and a bare string (converted by legacy_status_to_stop_event). Errors read
// "Failed to parse pending finish {}: {}".
Result<std::optional<Json>> read_pending_finish_file(const HeldFolder& folder, const std::filesystem::path& name);
// Any JSON value. Errors read "Failed to parse pending snapshot {}: {}".
Result<std::optional<Json>> read_pending_snapshot(const HeldFolder& folder, const std::filesystem::path& name);
// Errors read "Failed to parse pending histogram replay {}: {}".
Result<std::optional<PendingHistogramReplay>> read_pending_histogram_replay(const HeldFolder& folder,
                                                                           const std::filesystem::path& name);
// The same reading of a text already read (errors without the context).
Result<PendingHistogramReplay> parse_pending_histogram_replay(std::string_view text);

// The `batch_limits` member of a replay file, as it is written:
// {"rows":N,"bytes":N,"histogram_points":N,"histogram_bytes":N}.
Json batch_limits_json(const BatchLimits& limits);
// The limits the histogram rows of a replay are cut with: the recorded
// ones when the file has them, else the completer's own.
BatchLimits replay_cut_limits(const std::optional<BatchLimits>& recorded, const BatchLimits& own);

// The read rule's first steps for callers with their own error texts, for
// `relative` below a held folder: none when the file is missing, else its
// text. Its errors name the file: an I/O error carries the path, invalid
// UTF-8 reads "<path>: stream did not contain valid UTF-8". A link at one
// of its folder parts is refused, naming the part, and is never taken for a
// missing file. A run file velmora acts on is taken only as a regular file
// of one name (Open::ActedOn); what the SDK writes under `files` (its
// config) is read with `rule` Open::Read, by the owner rule alone.
Result<std::optional<std::string>> read_state_file_text(const HeldFolder& folder,
                                                        const std::filesystem::path& relative,
                                                        Open rule = Open::ActedOn);
// The same bytes before the UTF-8 check, for a reader that keeps a damaged
// file aside and so must tell what it could not read from what it read.
Result<std::optional<std::string>> read_state_file_bytes(const HeldFolder& folder,
                                                         const std::filesystem::path& relative,
                                                         Open rule = Open::ActedOn);
// Whether a file is at `relative` below a held folder, as a stat by name
// would find it (a dangling link is none); a link at one of its folder parts
// is refused, naming the part, and is never taken for a missing file.
Result<bool> state_file_exists(const HeldFolder& folder, const std::filesystem::path& relative);
// One JSON document, only whitespace after it; the error is the reader's
// message alone.
Result<Json> parse_state_json(std::string_view text);
// The run config state document; the error is the reader's message alone
// ("missing field `config`", "duplicate field `config`", a type error).
Result<PersistedRunConfigState> parse_run_config_state(std::string_view text);

// A finish event for a status text from an older pending-finish file:
// {"kind":"finish","at":<now ms>,"payload":{"status":s,"userPayload":null}}.
Json legacy_status_to_stop_event(std::string_view status);

// The run's metadata object (kMetadataFile below the run folder): read as
// an object, or an empty object when it is missing, unreadable or not one.
Json read_metadata_object_or_empty(const HeldFolder& run_dir);
// Written pretty (two-space indent, no trailing newline) through the write
// rule, so a crash never leaves a half-written metadata file.
Status write_metadata_file(const HeldFolder& run_dir, const Json& metadata);

}  // namespace velmora
