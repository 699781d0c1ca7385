// Feeds arbitrary bytes to sync's side of the write-ahead log: the record
// reader, the replay of the decoded records into a recovered run and the
// point lines rendered from it. The same log read a few bytes at a time,
// with damage looked for, must give what one read of it gives, and the
// streaming summary the counts of the whole replay. A check that passes
// often (a payload starting with 'r') walks the damage window through many
// resume offsets; the damaged bytes it sets aside must be the file's bytes
// between a damaged offset and the next record read. The reporter's open of
// the same log must leave exactly the records sync's reader reads in it.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <utility>
#include <string>
#include <string_view>
#include <vector>
#include <variant>

#include "files/read_file.hpp"
#include "fuzz_temp_file.hpp"
#include "sync_state/aside_file_names.hpp"
#include "sync_state/recovery.hpp"
#include "wal/wal.hpp"
#include "wal/wal_reader.hpp"

using namespace velmora;

// Damaged stretches a reader kept aside beside the log `name`: gone before
// the next input, so that the scratch folder does not fill up.
static void remove_asides(const std::filesystem::path& name) {
    for (const auto& aside : log_files_kept_aside(fuzzing::scratch_folder(), name)) std::filesystem::remove(aside);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const HeldFolder& folder = fuzzing::scratch_folder();
    static const std::filesystem::path path = "wal";
    fuzzing::write_scratch(folder / path, data, size);

    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (whole_records_end(bytes) > size) std::abort();

    auto records = read_wal_records(folder, path);
    if (!records) std::abort();  // a readable file always reads
    auto wal = replay_wal_payloads(*records, "fuzzrun");

    auto read_all = [&](std::size_t piece) {
        std::vector<std::string> out;
        auto reader = WalRecordReader::open(folder, path, wal_record_decodes, false, piece);
        if (!reader) std::abort();
        while (true) {
            auto next = reader->next();
            if (!next) std::abort();
            if (!*next) return out;
            out.emplace_back(**next);
        }
    };
    const auto all = read_all(WalRecordReader::kDefaultPiece);
    if (read_all(5) != all) std::abort();

    const WalRecordCheck starts_with_r = [](std::string_view p) { return !p.empty() && p[0] == 'r'; };
    auto read_loose = [&](std::size_t piece, bool report) {
        std::vector<std::pair<std::uint64_t, std::string>> out;
        auto reader = WalRecordReader::open(folder, path, starts_with_r, report, piece);
        if (!reader) std::abort();
        while (true) {
            auto next = reader->next();
            if (!next) std::abort();
            if (!*next) return out;
            if (reader->offset() > size || (**next).size() + 4 > reader->offset()) std::abort();
            out.emplace_back(reader->offset() - (**next).size() - 4, std::string(**next));
        }
    };
    const auto loose = read_loose(1, true);
    if (loose != read_loose(3, false) || loose != read_loose(WalRecordReader::kDefaultPiece, false)) std::abort();
    // Each gap between records read is damage set aside, byte for byte.
    std::uint64_t expected_at = 0;
    for (const auto& [at, payload] : loose) {
        if (at < expected_at) std::abort();
        if (at > expected_at) {
            const auto aside = folder / corrupt_log_aside_name(path, expected_at);
            auto kept = read_whole_file(aside);
            if (!kept || *kept != bytes.substr(expected_at, at - expected_at)) std::abort();
            std::filesystem::remove(aside);
        }
        if (payload != bytes.substr(at + 4, payload.size())) std::abort();
        expected_at = at + 4 + payload.size();
    }
    auto scanned = scan_wal(folder, path, "fuzzrun");
    if (!scanned) std::abort();
    remove_asides(path);
    auto whole = replay_wal_payloads(all, "fuzzrun");
    const auto* a = std::get_if<WalReplayed>(&*scanned);
    const auto* b = std::get_if<WalReplayed>(&whole);
    if ((a == nullptr) != (b == nullptr)) std::abort();
    if (a && (a->scalar_record_count != b->scalar_records.size() ||
              a->histogram_record_count != b->histogram_records.size()))
        std::abort();

    {
        static const std::filesystem::path reopened = "wal-open";
        fuzzing::write_scratch(folder / reopened, data, size);
        {
            auto opened = Wal::open(folder, reopened, wal_record_decodes);
            if (!opened) std::abort();  // every damaged stretch can be kept aside here
        }
        auto kept = read_wal_records(folder, reopened);
        if (!kept || *kept != all) std::abort();
        remove_asides(reopened);
    }

    if (auto* replayed = std::get_if<WalReplayed>(&wal)) {
        (void)replay_scalar_rows_tsv("sk-fuzz", replayed->scalar_records);
        (void)replay_histogram_rows_tsv("sk-fuzz", replayed->histogram_records);
        clear_replayed_rows(wal);
    }
    return 0;
}
