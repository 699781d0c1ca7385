// Feeds arbitrary bytes to the import's readers of an exported W&B run's
// files: the bytes are each of a legacy run folder's four documents
// (run_meta.json, metadata.json, summary.json, config.json), read in place
// as the import reads them and mapped onto the run's facts (git, host,
// start, finish event, metric definitions, tags). None may crash, a file
// reads to exactly what the strict JSON reader makes of its bytes, and
// each fact read in place is the fact of the library's tree of the file.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "json/json_read.hpp"
#include "basics/text.hpp"
#include "fuzz_temp_file.hpp"
#include "import_wandb/metadata.hpp"
#include "import_wandb/run_metadata.hpp"

using namespace velmora;

namespace {

// Every fact the mapping takes from the three small documents.
std::string facts(const OptionalDoc& run_meta, const OptionalDoc& metadata, const OptionalDoc& summary) {
    const WandbRunDetails d = read_group_job_type_notes(run_meta, metadata);
    const auto started = parse_started_at(metadata);
    return json_compact(git_info_to_json(d.git)) + json_compact(host_info_to_json(d.host)) +
           json_compact(build_finish_event(run_meta, metadata, summary, 1700000000000ull)) +
           json_compact(build_env_and_tags(metadata, run_meta)) + (started ? std::to_string(*started) : "-") +
           d.group.value_or("-") + d.job_type.value_or("-") + d.notes.value_or("-");
}

}  // namespace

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
    if (*read && (*read)->root().dump(0) != json_compact(*parsed)) std::abort();

    auto runs = read_legacy_run_metadata({WandbRunDir{"p", "d", "r1", {}, dir, held, {}, {}, {}}});
    if (runs.size() != 1) std::abort();
    const WandbImportRun& run = runs[0];
    if (run.history_problem) std::abort();  // nothing here leads outside the folder
    auto docs = read_run_documents(run);
    if (!docs) std::abort();
    if (docs->config) {
        std::string defs;
        auto written = write_wandb_metric_definitions(docs->config, WandbConfigForm::Plain, [&defs](std::string_view piece) {
            defs += piece;
            return ok_status();
        });
        if (written.ok() && *written && !parse_json(defs).ok()) std::abort();
    }
    if (document) {
        // The same run document names no run (its id is "r1" only when the
        // file is that run document, and then every file is it).
        const Json* id = parsed->is_object() && parsed->contains("run_id") ? &(*parsed)["run_id"] : nullptr;
        const bool named = id != nullptr && id->is_string() && id->get<std::string>() == "r1";
        const OptionalDoc whole = *parsed;
        const OptionalDoc none;
        if (facts(docs->run_meta, docs->metadata, docs->summary) !=
            facts(named ? whole : none, whole, named ? whole : none))
            std::abort();
        if (!docs->config || docs->config.dump(0) != json_compact(*parsed)) std::abort();
    }
    return 0;
}
