// Opens arbitrary bytes as the W&B export's checkpoint database, which a
// rerun trusts to decide what to skip: the open (table creation), the
// phase lookup a rerun makes (with its move of a row keyed by the run's
// name alone to its project's key), every read and every write must end in
// a value or a warning, never a crash. (A crafted file may hold triggers or
// odd column types, so what a write stores is not checked here; the unit
// tests do that.)

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "export_wandb/checkpoint.hpp"
#include "export_wandb/export_run.hpp"
#include "fuzz_temp_file.hpp"

using namespace velmora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const auto dir = [] {
        auto made = fuzzing::scratch_path("export-checkpoint");
        // One exported run, so that a finished phase is kept as finished.
        std::filesystem::create_directories(made / "p" / "r");
        std::ofstream(made / "p" / "r" / "run.json") << "{}";
        return made;
    }();
    const auto file = dir / kExportCheckpointFile;
    for (const char* suffix : {"-wal", "-shm", "-journal"}) std::filesystem::remove(file.string() + suffix);
    fuzzing::write_scratch(file, data, size);

    auto folder = HeldFolder::open(dir);
    if (!folder) return 0;
    auto checkpoint = open_export_checkpoint(*folder);
    if (!checkpoint.ok()) return 0;
    ExportCheckpoint& c = **checkpoint;
    (void)c.stats();
    for (const char* run : {"r", "s"}) {
        const auto phase = stored_export_run_phase(c, *folder, "p", run);
        (void)export_phase_reached(phase, "media");
    }
    c.set_run_phase(export_run_key("p", "s"), "parquet");
    c.mark_run_error(export_run_key("p", "t"), "boom");
    c.rekey_run("u", export_run_key("p", "u"));
    c.mark_file_done("https://files.example/p/r/f.png?X-Amz-Signature=abc", "p/r/media/f.png", 3);
    (void)c.run_phase(export_run_key("p", "s"));
    (void)c.stats();
    return 0;
}
