// Feeds arbitrary bytes to sync's side of the write-ahead log: the record
// reader, the replay of the decoded records into a recovered run and the
// point lines rendered from it.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "fuzz_temp_file.hpp"
#include "sync_state/recovery.hpp"
#include "wal/wal_reader.hpp"

using namespace velmora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const auto path = fuzzing::scratch_path("wal");
    fuzzing::write_scratch(path, data, size);

    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (whole_records_end(bytes) > size) std::abort();

    auto records = read_wal_records(path);
    if (!records) std::abort();  // a readable file always reads
    auto wal = replay_wal_payloads(*records, "fuzzrun");
    if (auto* replayed = std::get_if<WalReplayed>(&wal)) {
        (void)replay_scalar_rows_tsv("sk-fuzz", replayed->scalar_records);
        (void)replay_histogram_rows_tsv("sk-fuzz", replayed->histogram_records);
        clear_replayed_rows(wal);
    }
    return 0;
}
