// Feeds arbitrary bytes to every reader of the run directory's state files,
// which sync trusts after a crash: pending finish, pending snapshot, histogram
// replays, run config state, in-flight batches (and whether they are the
// run's own), the confirmed-finish record and the metadata. What a reader
// accepts must also survive being written back and read again.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "fuzz_temp_file.hpp"
#include "sync_state/finish_record.hpp"
#include "sync_state/inflight_batch.hpp"
#include "sync_state/state_files.hpp"

using namespace velmora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const HeldFolder& folder = fuzzing::scratch_folder();
    static const std::filesystem::path name = "state.json";
    static const std::filesystem::path copy = "state-copy.json";
    // A run folder of its own, for the metadata below it.
    static const auto run_path = fuzzing::scratch_path("run");
    static const HeldFolder run_dir = [] {
        std::filesystem::create_directories(run_path / std::filesystem::path(kMetadataFile).parent_path());
        auto held = HeldFolder::open(run_path);
        if (!held) std::abort();
        return *held;
    }();
    fuzzing::write_scratch(folder / name, data, size);
    fuzzing::write_scratch(run_path / kMetadataFile, data, size);

    (void)read_pending_finish_file(folder, name);
    (void)read_pending_snapshot(folder, name);
    (void)read_pending_histogram_replay(folder, name);
    (void)read_metadata_object_or_empty(run_dir);
    fuzzing::write_scratch(run_path / kFinishRecordFileName, data, size);
    (void)read_finish_record(run_dir);

    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto state = parse_run_config_state(text)) {
        if (!write_run_config_state(folder, copy, *state)) std::abort();
        auto again = read_state_file_text(folder, copy);
        if (!again || !*again || !parse_run_config_state(**again)) std::abort();
    }

    fuzzing::write_scratch(run_path / kInflightBatchesFileName, data, size);
    auto batches = read_inflight_batches(run_dir);
    if (batches && *batches) {
        auto back = inflight_batches_from_json(inflight_batches_to_json(**batches));
        if (!back || back->batches.size() != (*batches)->batches.size()) std::abort();
        // A file taken as the run's names the run in every body it posts.
        if (check_inflight_batches_of_run(**batches, "r1"))
            for (const auto& b : (*batches)->batches) {
                auto run_id = b.body.find("run_id");
                if (!b.confirmed && (run_id == b.body.end() || !run_id->is_string() || *run_id != "r1"))
                    std::abort();
            }
        for (const auto& b : (*batches)->batches) {
            (void)b.datapoints_tsv();
            (void)b.histograms_tsv();
            InflightBatch confirmed = b;
            confirmed.confirm();
            auto render = [](std::size_t i, std::string& out) { out.append(i % 3, 'x').push_back('\n'); };
            (void)batch_records_covered(b, BatchTable::Datapoints, 5, render);
            (void)batch_records_covered(confirmed, BatchTable::Histograms, 5, render);
            (void)replay_entry_ends_at(b, BatchTable::Datapoints, 5, render);
            InflightBatch entry = confirmed;
            entry.add_replayed(b, {3, 2});
            (void)replay_entry_ends_at(entry, BatchTable::Histograms, 2, render);
        }
    }
    return 0;
}
