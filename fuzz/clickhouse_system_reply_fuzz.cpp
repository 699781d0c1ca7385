// Feeds arbitrary bytes, as the body of a successful reply, to the readers
// of what a rerun asks the server before it trusts its deletes: the counts
// of system.processes and system.clusters and the engines of system.tables.
// A wrong "yes" there would skip the wait for an insert that may still land,
// so each reader must say yes exactly to the replies that prove it, read the
// same bytes with invalid UTF-8 replaced the same way, and not depend on the
// order of the lines.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "basics/text.hpp"
#include "import_wandb/clickhouse_client.hpp"

using namespace velmora;

namespace {

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> out;
    for (;;) {
        const std::size_t nl = text.find('\n');
        out.push_back(text.substr(0, nl));
        if (nl == std::string_view::npos) return out;
        text.remove_prefix(nl + 1);
    }
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// What proves that both tables keep their rows on this one server, spelled
// out line by line.
bool tables_prove_one_server(std::string_view reply) {
    bool datapoints = false;
    bool histograms = false;
    for (std::string_view line : split_lines(reply)) {
        if (line.empty()) continue;
        if (std::count(line.begin(), line.end(), '\t') != 1) return false;
        const std::string_view name = line.substr(0, line.find('\t'));
        const std::string_view engine = line.substr(line.find('\t') + 1);
        if (!engine.ends_with("MergeTree") || contains(engine, "Replicated") || contains(engine, "Shared") ||
            contains(engine, "Distributed"))
            return false;
        if (name == "datapoints_raw")
            datapoints = true;
        else if (name == "histograms_raw")
            histograms = true;
        else
            return false;
    }
    return datapoints && histograms;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view raw(reinterpret_cast<const char*>(data), size);
    const std::string text = utf8_lossy(raw);

    // A count proves nothing runs (or no other host) only as a plain zero.
    const bool zero = clickhouse_count_is_zero(raw);
    if (zero != (raw == "0" || raw == "0\n")) std::abort();
    if (clickhouse_count_is_zero(text) != zero) std::abort();

    const bool local = clickhouse_tables_are_local(raw);
    if (local != tables_prove_one_server(raw)) std::abort();
    if (clickhouse_tables_are_local(text) != local) std::abort();
    // The same lines in the reverse order give the same answer.
    std::vector<std::string_view> lines = split_lines(raw);
    std::reverse(lines.begin(), lines.end());
    std::string reversed;
    for (std::string_view line : lines) (reversed += line) += '\n';
    if (clickhouse_tables_are_local(reversed) != local) std::abort();
    // A table beside the two is never proof, whatever its engine.
    if (clickhouse_tables_are_local(std::string(raw) + "\nruns\tMergeTree\n")) std::abort();

    // Each line's engine alone.
    for (std::string_view line : lines) {
        const std::string_view engine = line.substr(std::min(line.size(), line.find('\t') + 1));
        if (clickhouse_engine_is_local(engine) &&
            (!engine.ends_with("MergeTree") || contains(engine, "Replicated") || contains(engine, "Shared") ||
             contains(engine, "Distributed")))
            std::abort();
    }
    return 0;
}
