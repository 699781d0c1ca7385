/*
 * Turns run state and logged values into MessagePack maps, one per call, that serve as payloads
 * for the write-ahead log. Each map opens with a "type" entry naming the record's kind. The
 * functions share no state: each builds its own writer and returns its bytes, without the length
 * prefix that the log puts before a payload.
 */
#include "wal/wal_records.hpp"

#include "wal/msgpack_writer.hpp"

namespace velmora {

std::string encode_wal_init_record(const WalInitFields& s) {
    std::uint32_t n = 7;  // type, version, project, name, metric_names, tags, config
    // A MessagePack map states its pair count up front, so this list must match the conditional
    // writes below; a field missing from either place would misframe the rest of the record. With
    // only notes and git set, n is 7 + 2 = 9.
    for (bool set : {s.auto_expire_seconds.has_value(), s.notes.has_value(), s.group.has_value(),
                     s.job_type.has_value(), s.resume.has_value(), s.fork_from.has_value(),
                     s.fork_step.has_value(), s.sys.has_value(), s.git.has_value()})
        n += set;
    MsgpackWriter w;
    w.map(n);
    w.str("type"), w.str("init");
    w.str("version"), w.u64(1);
    w.str("project"), w.str(s.project);
    w.str("name"), w.str(s.name);
    if (s.auto_expire_seconds) w.str("auto_expire_seconds"), w.u64(*s.auto_expire_seconds);
    w.str("metric_names");
    w.array(std::uint32_t(s.metric_names.size()));
    for (const auto& m : s.metric_names) w.str(m);
    w.str("tags"), w.json(s.tags);
    if (s.notes) w.str("notes"), w.str(*s.notes);
    if (s.group) w.str("group"), w.str(*s.group);
    if (s.job_type) w.str("job_type"), w.str(*s.job_type);
    if (s.resume) w.str("resume"), w.str(*s.resume);
    if (s.fork_from) w.str("fork_from"), w.str(*s.fork_from);
    if (s.fork_step) w.str("fork_step"), w.u64(*s.fork_step);
    w.str("config"), w.json(s.config);
    if (s.sys) w.str("sys"), w.json(*s.sys);
    if (s.git) w.str("git"), w.json(*s.git);
    return w.take();
}

std::string encode_wal_metric_names_record(const std::vector<std::string>& names) {
    MsgpackWriter w;
    w.map(2);
    w.str("type"), w.str("metric_names");
    w.str("metric_names");
    w.array(std::uint32_t(names.size()));
    for (const auto& m : names) w.str(m);
    return w.take();
}

// Values go out by position with no metric names, so their order alone tells them apart.
std::string encode_wal_scalar_record(const ScalarChunk& c) {
    MsgpackWriter w;
    w.map(5);
    w.str("type"), w.str("m");
    w.str("s"), w.u64(c.step);
    w.str("t"), w.f64(c.time);
    w.str("v");
    w.array(std::uint32_t(c.values.size()));
    for (double v : c.values) w.f64(v);
    w.str("ns"), w.u64(c.step_watermark);
    return w.take();
}

// The two arrays carry their own lengths, and nothing here checks one against the other.
std::string encode_wal_histogram_record(const HistogramRecord& h) {
    MsgpackWriter w;
    w.map(7);
    w.str("type"), w.str("histogram");
    w.str("s"), w.u64(h.step);
    w.str("t"), w.f64(h.time);
    w.str("n"), w.str(h.name);
    w.str("bin_edges");
    w.array(std::uint32_t(h.bin_edges.size()));
    for (double e : h.bin_edges) w.f64(e);
    w.str("counts");
    w.array(std::uint32_t(h.counts.size()));
    for (auto c : h.counts) w.u64(c);
    w.str("ns"), w.u64(h.step_watermark);
    return w.take();
}

std::string encode_wal_update_record(const WalInitFields& s) {
    MsgpackWriter w;
    w.map(2);
    w.str("type"), w.str("update");
    w.str("fields");
    w.map(3);
    w.str("name"), w.str(s.name);
    w.str("tags"), w.json(s.tags);
    // Unlike the init record, which omits unset notes, this writes nil, so the map keeps its fixed
    // three pairs and absent notes stay explicit.
    w.str("notes");
    if (s.notes) w.str(*s.notes);
    else w.nil();
    return w.take();
}

}  // namespace velmora
