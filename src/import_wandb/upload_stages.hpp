#pragma once
// Brings one converted W&B run onto the platform, stage by stage: init,
// metric definitions, scalars, histograms, snapshot, audio and media, stop.
// Each finished stage is recorded in the import checkpoint, so a later
// attempt resumes after it; init goes out on every attempt.
//
// The points travel by one of three methods: TSV batches through the ingest
// service (pipeline), Parquet files loaded in bulk (bulk), or TSV inserted
// straight into ClickHouse (direct). Everything else always goes through the
// ingest service.
//
// The functions take one run each and hold no state between runs, so the
// folder import and the cloud import job can both call them per run.

#include <utility>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "cloud/ingest_client.hpp"
#include "cloud/ingest_replies.hpp"
#include "cloud/run_config.hpp"
#include "json/json_write.hpp"
#include "files/line_spool.hpp"
#include "basics/result.hpp"
#include "async/semaphore.hpp"
#include "import_wandb/audio.hpp"
#include "import_wandb/clickhouse_client.hpp"
#include "import_wandb/history_tsv.hpp"
#include "import_wandb/import_checkpoint.hpp"
#include "import_wandb/imported_run_id.hpp"
#include "import_wandb/media.hpp"
#include "import_wandb/metadata.hpp"
#include "import_wandb/run_metadata.hpp"

namespace velmora {

enum class IngestMethod { Pipeline, Bulk, Direct };

// "bulk" -> bulk; "direct" or "direct-rollup" -> direct; anything else,
// letter case included, -> pipeline.
IngestMethod parse_ingest_method(std::string_view method);

// How far an earlier attempt of a run came; ordered.
enum class ImportStage : int {
    NotStarted = 0,
    Init = 1,
    Scalars = 2,
    Histograms = 3,
    Snapshot = 4,
    Audio = 5,
    Finished = 6,
};

// The stage of a stored phase; none, "error" and unknown texts are
// NotStarted.
ImportStage parse_import_stage(const std::optional<std::string>& phase);

// Every line's first column replaced by `id`; empty lines and a missing
// final line feed are kept.
std::string replace_tsv_run_id(std::string_view text, std::string_view id);
// The same, appended to `out`.
void append_tsv_with_run_id(std::string& out, std::string_view text, std::string_view id);

// A run's config as it goes up: sanitised, and of an object the top-level
// members whose names begin "_wandb" left out (W&B's own, which the
// platform keeps apart); of a wrapped config each value is taken out of its
// wrapper first.
UploadConfig wandb_config_for_upload(JsonNode config, WandbConfigForm form);

// The /ingest/config body of an imported run whose W&B config holds metric
// definitions, each written as it is made: no body when there are none, or
// when their text passes kMaxMetricDefinitionsBytes; they say only how the
// run's metrics are charted, and the run is imported without them
// (`left_out` says why). Fails only when the temporary file does.
struct ImportedRunConfigBody {
    std::optional<RunConfigBody> body;
    std::optional<Error> left_out;
};
Result<ImportedRunConfigBody> imported_run_config_body(std::string_view run_id, const UploadConfig& config,
                                                       JsonNode wandb_config, WandbConfigForm form);
// How that road takes a config's top-level members, for a config held as a
// tree.
ConfigTopLevel wandb_config_top_level(WandbConfigForm form);

// The paths as UTF-8 texts, invalid sequences replaced.
std::vector<std::string> collect_history_part_paths(const std::vector<HistoryPart>& parts);

// The W&B identity of a loaded run.
WandbRunIdentity wandb_run_identity(const WandbImportRun& run);
// The platform's run id of a scanned run.
std::string scanned_run_external_id(const WandbImportRun& run);

// Counters shown by the progress line of one import.
struct ImportCounters {
    std::atomic<std::uint64_t> rows{0};
    std::atomic<std::uint64_t> errors{0};
    std::atomic<std::uint64_t> done{0};
    std::atomic<std::uint64_t> converting{0};
    std::atomic<std::uint64_t> uploading{0};
};

// A run's history converted to TSV lines and kept in temporary files until
// its upload reads them back a batch at a time: a run waiting in the queue
// or being sent holds no more memory for a long history than for a short
// one. The lines' first column is left empty; the upload writes the run's
// storage key there, as it would over any run id.
struct SpooledHistory {
    LineSpool scalars;
    LineSpool histograms;
    std::uint64_t scalar_rows = 0;
    std::int64_t max_step = 0;
};
Result<SpooledHistory> spool_history_tsv(const std::vector<HistoryPart>& history_files);

// A run ready for upload: its record, its converted history (empty when no
// conversion was needed or the method is bulk), its audio and media.
struct ConvertedRun {
    WandbImportRun run;
    SpooledHistory history;
    std::vector<AudioEntry> audio;
    std::vector<MediaEntry> media;
    // Direct method: the history is converted by the upload task once the
    // run is registered, straight under its storage key and into insert
    // bodies, rather than held here for the whole wait.
    bool convert_history_on_upload = false;
};

// The direct method's insert bodies of one run: each table's lines under
// `storage_key`, cut every `max_lines` lines (the same bodies as the
// converted text with its run ids replaced, cut the same way), each in a
// temporary file of its own until it is sent. A table not wanted is
// converted and dropped. Each body comes with its batch id, hashed as the
// lines arrived, and its line count.
struct DirectBody {
    LineSpool text;
    std::string batch_id;
    std::uint64_t lines = 0;
};
struct DirectHistoryBodies {
    std::vector<DirectBody> scalars;
    std::vector<DirectBody> histograms;
    HistorySummary summary;
};
Result<DirectHistoryBodies> convert_history_for_direct(std::string_view storage_key,
                                                       const std::vector<HistoryPart>& history_files,
                                                       std::size_t max_lines, bool want_scalars,
                                                       bool want_histograms);

// The bytes of history one import holds in memory at one time: the read
// buffers of the conversions and the batch bodies on their way out, shared
// by all runs. Raising the concurrency then adds waiting, not memory.
class HistoryMemory {
public:
    explicit HistoryMemory(std::size_t bytes);
    // Waits until `bytes` are free (the whole budget at most, so that a
    // large request is never refused) and holds them until the permit ends.
    boost::asio::awaitable<SemaphorePermit> reserve(std::size_t bytes) const;

private:
    std::shared_ptr<Semaphore> bytes_;
    std::size_t total_;
};

// What an import holds for history in memory at most, and what one read of
// a run's history counts for while it runs (a conversion, or the search for
// its media): its read batches of decoded columns with the pages they come
// from, and the pieces of lines it writes.
inline constexpr std::size_t kImportHistoryMemory = std::size_t(96) << 20;
inline constexpr std::size_t kConversionMemory = std::size_t(48) << 20;

// What the stages share with the rest of one import.
struct UploadServices {
    std::string method;
    IngestClient ingest;
    std::shared_ptr<ImportCheckpoint> checkpoint;
    std::shared_ptr<ClickHouseClient> clickhouse;  // direct method only
    std::shared_ptr<ImportCounters> counters;
    // History held in memory by the conversions and batches of all runs;
    // none means no bound.
    std::shared_ptr<HistoryMemory> memory{};
};

// Direct method: earlier generations whose rows an attempt deleted while
// an insert of theirs might still land (the server applies an insert whose
// body it has, even after its client died). They are deleted again from
// `tables` once `after` (wall-clock seconds) has passed, and forgotten then
// when `forget`; only then is the run finished.
struct LateRows {
    std::vector<std::uint32_t> generations;
    std::vector<std::string> tables;
    std::string storage_key;
    double after = 0;
    bool forget = false;
};

struct ImportedRun {
    std::vector<std::string> history_paths;
    std::uint64_t scalar_rows = 0;
    LateRows late{};
};

// What the upload of one run sends of its documents: the config as it
// goes up and what the mapping reads (the config's view is let go once
// they are written), held until the run's upload ends.
struct ImportedRunFacts {
    OptionalDoc run_meta;
    OptionalDoc metadata;
    OptionalDoc summary;
    WandbRunDetails details;
    UploadConfig config;
    std::optional<RunConfigBody> config_body;  // when it has metric definitions
};
Result<ImportedRunFacts> read_imported_run_facts(std::string_view run_id, RunDocuments docs);

// Registers the run (/ingest/init) with what its documents say.
boost::asio::awaitable<Result<InitRunResponse>> init_imported_run(IngestClient client, std::string run_id,
                                                                  const WandbImportRun& run,
                                                                  const ImportedRunFacts& facts);

// All stages of one run, from the stage its stored phase names. The
// caller holds the upload permit. Rows are counted as they go out: the
// direct method's chunk by chunk, the pipeline's batch by batch and the
// bulk load's file by file; a run of the latter two that fails takes its
// rows back, so that only imported runs' rows stay counted.
boost::asio::awaitable<Result<ImportedRun>> import_converted_run(const UploadServices& services,
                                                                 ConvertedRun converted,
                                                                 std::optional<std::string> stored_phase);

}  // namespace velmora
