#include "sync_state/aside_file_names.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "basics/sha256.hpp"
#include "sync_state/recovery.hpp"
#include "wal/aside_file_write.hpp"
#include "wal/wal_reader.hpp"

namespace velmora {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUnreadableLogSuffix = ".unreadable-";

// Records are copied in runs of about this many bytes: a log that is all
// values before its init is not written a record at a time.
constexpr std::size_t kKeepAsideRun = 1 << 20;

// Hands `each` the whole bytes of every record of the log that the replay
// cannot place, in runs, in log order.
template <class Each>
Result<std::size_t> for_each_unreplayable_run(const HeldFolder& run_dir, const fs::path& wal_name,
                                              const std::string& run_id, Each&& each) {
    auto records = WalRecordReader::open(run_dir, wal_name, wal_record_decodes, false);
    if (!records) return records.error();
    WalReplayFold fold(run_id, true);
    std::string run;
    std::size_t count = 0;
    while (true) {
        auto record = records->next();
        if (!record) return record.error();
        if (!*record) break;
        const std::size_t lost = fold.unreplayable();
        (void)fold.add(**record);
        if (fold.unreplayable() == lost) continue;
        // The payload came with a four-byte length: it fits one again.
        const auto n = static_cast<std::uint32_t>((*record)->size());
        const char prefix[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                                static_cast<char>(n)};
        run.append(prefix, 4);
        run.append(**record);
        ++count;
        if (run.size() >= kKeepAsideRun) {
            if (auto s = each(std::string_view(run)); !s) return s.error();
            run.clear();
        }
    }
    if (!run.empty())
        if (auto s = each(std::string_view(run)); !s) return s.error();
    return count;
}

}  // namespace

fs::path unreadable_log_aside_name(const fs::path& wal_name, std::uint64_t now_ms) {
    fs::path aside = wal_name;
    aside += std::string(kUnreadableLogSuffix) + std::to_string(now_ms);
    return aside;
}

fs::path unreplayable_records_aside_name(const fs::path& wal_name, std::string_view sha256_hex) {
    fs::path aside = wal_name;
    aside += std::string(kUnreplayableLogSuffix) + std::string(sha256_hex);
    return aside;
}

Result<std::optional<KeptRecords>> keep_unreplayable_records_aside(const HeldFolder& run_dir, const fs::path& wal_name,
                                                                   const std::string& run_id) {
    // Unnamed while it is written: its name is the digest of what it holds.
    auto out = open_aside_file(run_dir, unreplayable_records_aside_name(wal_name, ""));
    if (!out) return out.error();
    Sha256 digest;
    auto count = for_each_unreplayable_run(run_dir, wal_name, run_id, [&](std::string_view bytes) -> Status {
        digest.update(bytes);
        return out->append(bytes);
    });
    if (!count) return count.error();
    if (*count == 0) return std::optional<KeptRecords>{};
    auto kept = keep_aside(*out, run_dir, unreplayable_records_aside_name(wal_name, digest.hex_digest()));
    if (!kept) return kept.error();
    return std::optional<KeptRecords>(KeptRecords{run_dir / *kept, *count});
}

std::vector<fs::path> log_files_kept_aside(const HeldFolder& run_dir, const fs::path& wal_name) {
    std::vector<fs::path> found;
    const std::string log_name = wal_name.string();
    auto names = run_dir.list();
    if (!names) return found;
    for (const std::string& name : *names) {
        if (name.size() <= log_name.size() || name.compare(0, log_name.size(), log_name) != 0) continue;
        const std::string_view suffix = std::string_view(name).substr(log_name.size());
        if (!suffix.starts_with(kUnreadableLogSuffix) && !suffix.starts_with(kCorruptLogSuffix) &&
            !suffix.starts_with(kUnreplayableLogSuffix))
            continue;
        if (kept_aside_file(run_dir, name)) found.push_back(run_dir / name);
    }
    std::sort(found.begin(), found.end());
    return found;
}

std::string kept_aside_because(const std::filesystem::path& file, std::string_view reason) {
    return fmt::format("{} was kept aside because {}", file.string(), reason);
}

}  // namespace velmora
