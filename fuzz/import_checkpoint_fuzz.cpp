// Opens arbitrary bytes as the import checkpoint database, which a rerun
// trusts to decide what to skip: the open (table creation, column
// upgrades), every read and every write must end in a value or a warning,
// never a crash. (A crafted file may hold triggers or odd column types, so
// what a write stores is not checked here; the unit tests do that.)

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "fuzz_temp_file.hpp"
#include "import_wandb/import_checkpoint.hpp"

using namespace velmora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const auto dir = fuzzing::scratch_path("checkpoint");
    std::filesystem::create_directories(dir);
    const auto file = dir / kImportCheckpointFile;
    for (const char* suffix : {"-wal", "-shm"}) std::filesystem::remove(file.string() + suffix);
    fuzzing::write_scratch(file, data, size);

    auto folder = HeldFolder::open(dir);
    if (!folder) return 0;
    auto checkpoint = ImportCheckpoint::open(*folder, [](std::string_view) {});
    if (!checkpoint.ok()) return 0;
    ImportCheckpoint& c = **checkpoint;
    (void)c.stats();
    (void)c.run_phase("wandb-a");
    (void)c.run_generation("wandb-a");
    (void)c.set_generation("wandb-a", 7);
    c.set_run_phase("wandb-a", "scalars");
    c.mark_run_error("wandb-b", "boom");
    c.mark_file_done("history_0.parquet", 3);
    (void)c.run_phase("wandb-a");
    (void)c.run_generation("wandb-b");
    (void)c.stats();
    return 0;
}
