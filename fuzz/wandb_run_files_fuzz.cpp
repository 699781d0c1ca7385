// Feeds arbitrary bytes to the import's readers of an exported W&B run's
// files: the bytes are each of a legacy run folder's four documents
// (run_meta.json, metadata.json, summary.json, config.json), read as the
// import reads them and mapped onto the run's facts (git, host, start,
// finish event, metric definitions, tags). None may crash, and a file
// reads to exactly what the strict JSON reader makes of its bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "common/json_read.hpp"
#include "common/text.hpp"
#include "fuzz_temp_file.hpp"
#include "import_wandb/metadata.hpp"
#include "import_wandb/run_metadata.hpp"

using namespace velmora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::filesystem::path dir = [] {
        auto d = fuzzing::scratch_path("wandb-run");
        std::filesystem::create_directories(d);
        return d;
    }();
    static const HeldFolder held = *HeldFolder::open(dir);
    for (const char* name : {"run_meta.json", "metadata.json", "summary.json", "config.json"})
        fuzzing::write_scratch(dir / name, data, size);

    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = parse_json(text);
    const bool document = is_valid_utf8(text) && parsed.ok() && !parsed->is_null();
    auto read = read_run_folder_json(held, "metadata.json");
    if (!read) std::abort();  // nothing here leads outside the folder
    if (read->has_value() != document) std::abort();
    if (*read && json_compact(**read) != json_compact(*parsed)) std::abort();

    auto runs = read_legacy_run_metadata({WandbRunDir{"p", "d", "r1", {}, dir, held, {}, {}}});
    if (runs.size() != 1) std::abort();
    const WandbImportRun& run = runs[0];
    if (run.history_problem) std::abort();  // nothing here leads outside the folder
    WandbRunDetails details = read_group_job_type_notes(run.run_meta, run.metadata, run.config);
    (void)json_compact(git_info_to_json(details.git));
    (void)json_compact(host_info_to_json(details.host));
    if (details.metric_definitions && !parse_json(*details.metric_definitions).ok()) std::abort();
    (void)parse_started_at(run.metadata);
    (void)json_compact(build_finish_event(run.run_meta, run.metadata, run.summary, 1700000000000ull));
    (void)json_compact(build_env_and_tags(run.metadata, run.run_meta));
    return 0;
}
