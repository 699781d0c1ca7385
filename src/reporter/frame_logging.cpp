#include "reporter/frame_logging.hpp"

#include "wal/wal_records.hpp"

namespace velmora {

Status append_frame_to_wal(Wal& wal, const RunState* state, const SdkMessage& message,
                           std::string_view payload) {
    const bool is_init = std::holds_alternative<InitMessage>(message);
    if (!state && !is_init) return ok_status();
    if (wal.size() == 0 && state && !is_init) {
        wal.queue_owned(encode_wal_init_record(*state));
        const bool values = std::holds_alternative<MetricsMessage>(message) ||
                            std::holds_alternative<HistogramMessage>(message);
        if (values && !state->metric_names.empty())
            wal.queue_owned(encode_wal_metric_names_record(state->metric_names));
    }
    wal.queue(payload);
    return ok_status();
}

std::string compacted_wal_contents(const RunState& state) {
    std::string out;
    // Run fields out in a snapshot nobody confirmed yet are still pending.
    const bool fields_pending = state.snapshot.run_fields_dirty || state.snapshot.run_fields_in_flight();
    if (state.buffers.empty() && !fields_pending && !state.spill.active())
        return out;
    // Sized ahead (a float64 takes 9 bytes, a record's other members fewer
    // than 48): a compaction of many buffered messages is not copied over
    // and over as the text grows.
    std::size_t estimate = 4096;
    for (const auto& chunk : state.buffers.chunks()) estimate += 48 + 9 * chunk.values.size();
    for (const auto& h : state.buffers.histograms())
        estimate += 96 + h.name.size() + 9 * (h.bin_edges.size() + h.counts.size());
    out.reserve(estimate);
    append_record(out, encode_wal_init_record(state));
    const std::vector<std::string>* current = &state.metric_names;
    for (const auto& chunk : state.buffers.chunks()) {
        if (chunk.names != *current) {
            append_record(out, encode_wal_metric_names_record(chunk.names));
            current = &chunk.names.get();
        }
        append_record(out, encode_wal_scalar_record(chunk));
    }
    // Values logged after the compaction carry no names of their own and are
    // replayed against the log's last names: end on the registered ones.
    if (*current != state.metric_names)
        append_record(out, encode_wal_metric_names_record(state.metric_names));
    for (const auto& h : state.buffers.histograms()) append_record(out, encode_wal_histogram_record(h));
    if (fields_pending) append_record(out, encode_wal_update_record(state));
    return out;
}

Status rewrite_wal(Wal& wal, RunState& state) {
    std::string contents = compacted_wal_contents(state);
    if (!state.spill.active()) return wal.replace(contents);
    // The values that only the log holds follow, as they were logged, with
    // the names in effect where they start.
    if (state.spill.names != state.metric_names)
        append_record(contents, encode_wal_metric_names_record(state.spill.names));
    if (auto st = wal.replace_keeping_tail(contents, *state.spill.from); !st) return st;
    state.spill.from = contents.size();
    return ok_status();
}

}  // namespace velmora
