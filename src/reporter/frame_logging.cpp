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
    const bool fields_pending = state.run_fields_dirty || state.run_fields_in_flight;
    if (state.scalar_chunks.empty() && state.histograms.empty() && !fields_pending) return out;
    append_record(out, encode_wal_init_record(state));
    const std::vector<std::string>* current = &state.metric_names;
    for (const auto& chunk : state.scalar_chunks) {
        if (chunk.names != *current) {
            append_record(out, encode_wal_metric_names_record(chunk.names));
            current = &chunk.names;
        }
        append_record(out, encode_wal_scalar_record(chunk));
    }
    // Values logged after the compaction carry no names of their own and are
    // replayed against the log's last names: end on the registered ones.
    if (*current != state.metric_names)
        append_record(out, encode_wal_metric_names_record(state.metric_names));
    for (const auto& h : state.histograms) append_record(out, encode_wal_histogram_record(h));
    if (fields_pending) append_record(out, encode_wal_update_record(state));
    return out;
}

Status rewrite_wal(Wal& wal, const RunState& state) {
    return wal.replace(compacted_wal_contents(state));
}

}  // namespace velmora
