#include "reporter/message_handler.hpp"

#include <cmath>

#include "cloud/point_lines.hpp"
#include "cloud/stop_event.hpp"
#include "files/atomic_file.hpp"
#include "logging/log.hpp"
#include "reporter/finish_state.hpp"
#include "reporter/init_status.hpp"
#include "reporter/log_target.hpp"
#include "sync_state/recovery.hpp"
#include "sync_state/state_files.hpp"

namespace velmora {

namespace {

std::string describe_resume(const std::optional<std::string>& resume) {
    return resume ? "Some(\"" + *resume + "\")" : "None";
}

void handle_init(InitMessage m, RunContext& ctx, std::optional<RunState>& state, std::uint64_t now) {
    log::info(kReporterLog, "Init run: {} project={} name={} metrics={} resume={}", ctx.run_id, m.project,
              m.name, m.metric_names.size(), describe_resume(m.resume));
    RunState next = run_state_from_init(m, now);
    if (state)
        take_over_unsent(*state, next);
    else
        next.epoch = 1;
    state.reset();
    state.emplace(std::move(next));
    if (ctx.offline) {
        state->registration.registered_offline();
        write_init_status(ctx.run_dir, true, std::nullopt, nullptr);
    } else if (ctx.tasks) {
        ctx.tasks->spawn_run_start(*state);
    }
}

// Taken by reference: the loop decodes every metric frame into the same
// message, and its values keep their room unless they are buffered here.
void handle_metrics(MetricsMessage& m, RunContext& ctx, RunState& s) {
    if (s.current_step < m.s) {
        s.current_step = m.s;
        s.snapshot.dirty = true;
    }
    if (m.ns && *m.ns > s.next_implicit_step) {
        s.next_implicit_step = *m.ns;
        s.snapshot.dirty = true;
    }
    const std::size_t n = std::min(s.metric_names.size(), m.v.size());
    auto& slots = s.stats_slots.slots;
    if (slots.size() != s.metric_names.size() || s.stats_slots.names != s.metric_names.data()) {
        slots.clear();
        s.stats_slots.names = s.metric_names.data();
        for (const auto& name : s.metric_names) {
            auto it = s.metric_stats.find(name);
            slots.push_back(it == s.metric_stats.end() ? nullptr : &it->second);
        }
    }
    // Held in locals: the statistics written below could otherwise alias
    // the values and the slots, which the compiler would reload every time.
    const double* values = m.v.data();
    MetricStats** slot = slots.data();
    for (std::size_t i = 0; i < n; ++i) {
        double v = values[i];
        if (std::isnan(v)) continue;
        if (!slot[i]) {
            // The map's nodes never move, so the pointer stays good.
            auto [it, fresh] = s.metric_stats.try_emplace(s.metric_names[i], MetricStats{v, v, v, 1, v});
            slot[i] = &it->second;
            if (fresh) continue;
        }
        MetricStats& st = *slot[i];
        if (v < st.min || std::isnan(st.min)) st.min = v;
        if (v > st.max || std::isnan(st.max)) st.max = v;
        st.last = v;
        st.count += 1;
        st.sum += v;
    }
    // Offline nothing is ever flushed: the write-ahead log already holds the
    // values for `sync`, and buffering them too would grow without bound.
    if (ctx.offline) {
        ctx.pending_snapshot_due = true;
        return;
    }
    // Past the buffers' cap the log alone holds the values for now.
    if (spill_value(s, ctx.frame_log_offset, ctx.buffer_cap)) {
        ctx.pending_snapshot_due = true;
        return;
    }
    const std::string& key = s.run_key(ctx.run_id);
    auto count = count_scalar_rows(key, s.metric_names, m.v, m.s, m.t);
    if (count.rows > 0) {
        ScalarChunk c;
        if (!(s.buffered_names == s.metric_names)) s.buffered_names = SharedNames(s.metric_names);
        c.names = s.buffered_names;
        c.step = m.s;
        c.time = m.t;
        c.rows = count.rows;
        c.bytes = count.bytes;
        c.step_watermark = m.ns.value_or(m.s);
        c.values = std::move(m.v);
        s.buffers.push_back(std::move(c));
    }
    ctx.pending_snapshot_due = true;
}

void handle_histogram(HistogramMessage m, RunContext& ctx, RunState& s) {
    if (m.s > s.current_step) {
        s.current_step = m.s;
        s.snapshot.dirty = true;
    }
    if (!ctx.offline && !spill_value(s, ctx.frame_log_offset, ctx.buffer_cap)) {
        // Counted as a record read back from the log would be.
        RecoveredHistogramRecord r{std::move(m.n), std::move(m.bin_edges), std::move(m.counts), m.s, m.t,
                                   m.ns.value_or(m.s)};
        if (auto h = buffered_histogram(s.run_key(ctx.run_id), std::move(r))) s.buffers.push_back(std::move(*h));
    }
    if (m.ns && *m.ns > s.next_implicit_step) {
        s.next_implicit_step = *m.ns;
        s.snapshot.dirty = true;
    }
    ctx.pending_snapshot_due = true;
}

void write_config_json(const RunContext& ctx, const Json& data) {
    // Best effort by design: the config also travels in the state file. A
    // `files` that is a link is refused like any other failure here, and
    // named in debug.log as every file the reporter cannot write is.
    Status written = ok_status();
    if (auto files = ctx.run_dir.open_folder("files", Open::Create); !files)
        written = std::move(files).take_error();
    else
        written = write_file_atomically(ctx.run_dir, kConfigJsonFile, json_pretty(data), kRunFileOptions);
    if (!written)
        log::warn(kReporterLog, "Failed to write {}: {}", (ctx.run_dir / kConfigJsonFile).string(),
                  written.error().display());
}

void handle_config(ConfigMessage m, RunContext& ctx, std::optional<RunState>& state, std::uint64_t now) {
    if (state) {
        state->last_sdk_heartbeat_ms = now;
        state->config = m.data;
        persist_run_config_state(ctx.run_dir, *state);
        state->config_dirty = true;
        state->config_version += 1;
    }
    write_config_json(ctx, m.data);
    if (!ctx.offline && state && ctx.tasks) ctx.tasks->spawn_config_upload(*state);
}

void handle_media(MediaMessage m, RunContext& ctx, std::optional<RunState>& state, std::uint64_t now) {
    if (state) {
        state->last_sdk_heartbeat_ms = now;
        if (m.step > state->current_step) state->current_step = m.step;
        if (m.ns && *m.ns > state->next_implicit_step) state->next_implicit_step = *m.ns;
        state->snapshot.dirty = true;
        ctx.pending_snapshot_due = true;
    }
    if (ctx.offline) {
        log::info(kReporterLog, "Media notification for run {} step {}: {} files (offline — skipping upload)",
                  ctx.run_id, m.step, m.files.size());
        return;
    }
    if (!state || !state->registration.storage_key()) {
        log::error(kReporterLog, "Media upload skipped for {}: storage key is unavailable", ctx.run_id);
        return;
    }
    log::info(kReporterLog, "Media notification for run {} step {}: {} files", ctx.run_id, m.step,
              m.files.size());
    if (ctx.tasks) ctx.tasks->start_media_upload(std::move(m), *state->registration.storage_key());
}

void handle_define_metric(DefineMetricMessage m, RunContext& ctx, RunState& s) {
    if (m.definition.is_object()) {
        if (!m.definition.contains("step_metric")) m.definition["step_metric"] = nullptr;
        if (!m.definition.contains("summary")) m.definition["summary"] = nullptr;
    }
    s.metric_definitions[m.name] = std::move(m.definition);
    persist_run_config_state(ctx.run_dir, s);
    s.config_dirty = true;
    s.config_version += 1;
    if (!ctx.offline && ctx.tasks) ctx.tasks->spawn_config_upload(s);
}

void handle_update(UpdateMessage m, RunContext& ctx, RunState& s) {
    if (m.fields.is_object()) {
        if (auto it = m.fields.find("name"); it != m.fields.end() && it->is_string())
            s.name = it->get<std::string>();
        if (auto it = m.fields.find("tags"); it != m.fields.end()) s.tags = *it;
        if (auto it = m.fields.find("notes"); it != m.fields.end()) {
            if (it->is_string()) s.notes = it->get<std::string>();
            else s.notes.reset();
        }
    }
    s.snapshot.run_fields_dirty = true;
    s.snapshot.dirty = true;
    ctx.pending_snapshot_due = true;
}

void handle_summary(const SummaryMessage& m, RunState& s) {
    if (!m.data.is_object()) return;
    for (const auto& [key, value] : m.data.items()) {
        if (value.is_number()) s.summary_values[key] = value.get<double>();
    }
}

}  // namespace

Json config_payload(const RunState& state) {
    return state.config.is_object() ? state.config : Json::object();
}

std::optional<Json> metric_definitions_payload(const RunState& state) {
    if (state.metric_definitions.empty()) return std::nullopt;
    Json defs = Json::object();
    for (const auto& [name, def] : state.metric_definitions) defs[name] = def;
    return defs;
}

void persist_run_config_state(const HeldFolder& run_dir, const RunState& state) {
    PersistedRunConfigState file{config_payload(state), metric_definitions_payload(state)};
    if (auto st = write_run_config_state(run_dir, kRunConfigStateFile, file); !st)
        log::warn(kReporterLog, "Failed to persist run config state for {}: {}", run_dir.path().string(),
                  st.error().display());
}

void handle_sdk_message(SdkMessage&& message, RunContext& ctx, std::optional<RunState>& state) {
    const std::uint64_t now = ctx.read_time_ms != 0 ? ctx.read_time_ms : unix_now_ms();
    if (auto* init = std::get_if<InitMessage>(&message)) return handle_init(std::move(*init), ctx, state, now);
    if (auto* config = std::get_if<ConfigMessage>(&message))
        return handle_config(std::move(*config), ctx, state, now);
    if (auto* media = std::get_if<MediaMessage>(&message))
        return handle_media(std::move(*media), ctx, state, now);
    if (!state) {
        if (std::holds_alternative<MetricsMessage>(message))
            log::warn(kReporterLog, "Received metrics before init");
        return;
    }
    RunState& s = *state;
    s.last_sdk_heartbeat_ms = now;
    std::visit(
        [&](auto&& m) {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, MetricNamesMessage>) {
                s.metric_names = std::move(m.metric_names);
                s.stats_slots.slots.clear();
            } else if constexpr (std::is_same_v<T, MetricsMessage>) {
                handle_metrics(m, ctx, s);
            } else if constexpr (std::is_same_v<T, HistogramMessage>) {
                handle_histogram(std::move(m), ctx, s);
            } else if constexpr (std::is_same_v<T, StopMessage>) {
                persist_pending_finish_state(ctx.run_dir, s, m.stop);
                s.finish.pending_stop = std::move(m.stop);
            } else if constexpr (std::is_same_v<T, DefineMetricMessage>) {
                handle_define_metric(std::move(m), ctx, s);
            } else if constexpr (std::is_same_v<T, UpdateMessage>) {
                handle_update(std::move(m), ctx, s);
            } else if constexpr (std::is_same_v<T, SummaryMessage>) {
                handle_summary(m, s);
            }
            // heartbeat: the refresh above is all
        },
        message);
}

}  // namespace velmora
