#include "import_wandb/upload_stages.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <tuple>

#include <fmt/format.h>

#include "cloud/bulk_upload.hpp"
#include "cloud/run_config.hpp"
#include "cloud/run_registration.hpp"
#include "cloud/run_writes.hpp"
#include "async/blocking.hpp"
#include "async/cancel.hpp"
#include "async/sleep.hpp"
#include "files/read_file.hpp"
#include "basics/sha256.hpp"
#include "basics/text.hpp"
#include "import_wandb/converter.hpp"
#include "import_wandb/history_walk.hpp"
#include "import_wandb/media_upload.hpp"
#include "import_wandb/metadata.hpp"

namespace velmora {

namespace {

constexpr std::size_t kPipelineScalarLines = 200000;
constexpr std::size_t kPipelineHistogramLines = 20000;
constexpr std::size_t kDirectLines = 5000000;
constexpr std::string_view kParquetType = "application/x-parquet";

// One run's work: which failures get a label depends on the method.
struct RunStages {
    const UploadServices& services;
    IngestMethod method;
    std::string run_id;
    std::string storage_key;
    std::uint32_t generation = 0;
    // Generations of earlier attempts whose rows may still be there.
    std::vector<std::uint32_t> earlier_generations;
    bool had_phase = false;
    ImportStage stage = ImportStage::NotStarted;
    // This attempt's own: its inserts land after its deletes even when the
    // registration handed back the generation of an attempt whose inserts
    // the server has already seen.
    std::string attempt = new_clickhouse_attempt_id();

    // Direct method. The earlier generations, each with the moment past
    // which the server has ended every insert sent under it (wall-clock
    // seconds): the last send recorded, or this attempt's start when the
    // checkpoint does not know it, plus T and the margin.
    std::vector<std::pair<std::uint32_t, double>> earlier_ends{};
    // Whether the deletes of this attempt were weighed against those
    // moments yet, and whether the server proved no earlier insert runs.
    bool deletes_weighed = false;
    bool proven = false;
    // Rows of earlier attempts that may still land after this attempt's
    // deletes: deleted again once `late.after` has passed. Until then no
    // phase is recorded, so that an attempt killed meanwhile is repeated
    // from its deletes.
    LateRows late{};
    // No insert of this attempt went out after this time (the checkpoint
    // holds it, or a later one).
    double sent_until = 0;

    // The direct method names the failed stage; the others pass the message
    // on as it is (media files are named in every method).
    Error fail(std::string_view label, const Error& e, bool always = false) const {
        if (method == IngestMethod::Direct || always) return Error::msg(std::string(label) + " " + e.display());
        return Error::msg(e.display());
    }
    void record(std::string_view phase) const {
        if (late.generations.empty()) services.checkpoint->set_run_phase(run_id, phase);
    }

    // Rows on the progress bar as they go out. The pipeline's and the bulk
    // load's count only once the run is imported: a failed run takes
    // back what it counted (the direct method's rows stay counted).
    mutable std::uint64_t counted_until_done = 0;
    void count_rows(std::uint64_t rows) const {
        services.counters->rows.fetch_add(rows);
        if (method != IngestMethod::Direct) counted_until_done += rows;
    }
};

// Takes back the rows a run counted unless it ends imported.
struct RowsTakenBackOnFailure {
    const RunStages& stages;
    bool imported = false;
    ~RowsTakenBackOnFailure() {
        if (!imported) stages.services.counters->rows.fetch_sub(stages.counted_until_done);
    }
};

double wall_seconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Before the first delete of an attempt: the earlier generations whose
// inserts may still be running are named, and on a server that proves none
// runs any more the deletes that follow are the last ones. Otherwise those
// generations are deleted again later; the generation this attempt inserts
// under cannot be (its rows would go too), so for that one the attempt
// waits here until its inserts have surely ended.
boost::asio::awaitable<void> weigh_earlier_inserts(RunStages& s, std::string_view table) {
    if (s.deletes_weighed) co_return;
    s.deletes_weighed = true;
    const ClickHouseClient& ch = *s.services.clickhouse;
    double now = wall_seconds();
    auto running = [&s, &now] {
        std::vector<std::pair<std::uint32_t, double>> out;
        for (const auto& e : s.earlier_ends)
            if (e.second > now) out.push_back(e);
        return out;
    };
    if (running().empty()) co_return;
    s.proven = co_await clickhouse_end_earlier_inserts(ch, clickhouse_run_prefix(s.storage_key),
                                                       clickhouse_attempt_prefix(s.storage_key, s.attempt));
    if (s.proven) co_return;
    for (const auto& [generation, ends] : running()) {
        if (generation != s.generation) continue;
        const double wait = ends - now;
        if (ch.notice)
            ch.notice(fmt::format("Waiting up to {} s for an insert of an earlier attempt to end before removing "
                                  "its rows",
                                  static_cast<std::uint64_t>(std::ceil(wait))));
        (void)co_await sleep_for(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                     std::chrono::duration<double>(wait)),
                                 nullptr);
        now = wall_seconds();
    }
    for (const auto& [generation, ends] : running()) {
        if (generation == s.generation) continue;
        s.late.generations.push_back(generation);
        s.late.after = std::max(s.late.after, ends);
    }
    if (!s.late.generations.empty()) {
        s.late.storage_key = s.storage_key;
        // Both tables are deleted from when the attempt starts at the scalars.
        s.late.forget = table == kDatapointsTable;
    }
}

// The name of one insert of the attempt; before each try goes out, the
// checkpoint holds a time no earlier than that send (renewed at most once a
// minute, a minute ahead).
ClickHouseInsertName direct_insert_name(RunStages& s, std::string_view table, std::size_t index) {
    ClickHouseInsertName name{clickhouse_attempt_prefix(s.storage_key, s.attempt),
                              fmt::format("{}-{}", table, index + 1)};
    name.before_send = [&s]() -> Status {
        const double now = wall_seconds();
        if (now < s.sent_until) return ok_status();
        const double until = now + 60;
        Status st = s.services.checkpoint->set_sent_until(s.run_id, s.generation, until);
        if (!st.ok())
            return Error::msg(fmt::format("Failed to record the send time of generation {} in checkpoint DB {}: {}",
                                          s.generation, s.services.checkpoint->path().string(),
                                          st.error().display()));
        s.sent_until = until;
        return ok_status();
    };
    return name;
}

// The table's batches, each read back from its spool when its turn comes,
// so that one batch at a time is in memory. Same cuts, same bodies and so
// the same batch ids as the whole text cut by lines. A batch holds its
// share of the import's history memory from its read until it is sent.
boost::asio::awaitable<Status> send_pipeline_table(const RunStages& s, LineSpool& spool, bool histograms) {
    const std::size_t max_lines = histograms ? kPipelineHistogramLines : kPipelineScalarLines;
    // Room for a whole batch up front: one allocation, no copies as it grows.
    const double all_bytes = double(spool.bytes()) + double(spool.lines()) * double(s.storage_key.size());
    const double line_bytes = spool.lines() == 0 ? 0.0 : all_bytes / double(spool.lines());
    const std::size_t batch_bytes = std::size_t(std::min(line_bytes * double(max_lines), all_bytes) * 1.01) + 64;
    for (;;) {
        // The lines, then the request body that carries them escaped.
        std::optional<SemaphorePermit> held;
        if (s.services.memory) held = co_await s.services.memory->reserve(2 * batch_bytes + batch_bytes / 8);
        std::string chunk;
        auto read = [&spool, &chunk, &s, max_lines, batch_bytes] {
            chunk.reserve(batch_bytes);
            return spool.next_lines(max_lines, [&](std::string_view lines) {
                append_tsv_with_run_id(chunk, lines, s.storage_key);
            });
        };
        Result<bool> more = co_await run_blocking(std::move(read));
        if (!more.ok()) co_return std::move(more).take_error();
        if (!*more) break;
        // Named first: GCC 12 destroys conditional temporaries of an awaited
        // call twice.
        std::string scalar_part;
        std::string histogram_part;
        const std::uint64_t lines = histograms ? 0 : std::uint64_t(std::count(chunk.begin(), chunk.end(), '\n'));
        (histograms ? histogram_part : scalar_part) = std::move(chunk);
        Status st = co_await post_ingest_batch(s.services.ingest, s.run_id, s.storage_key, s.generation,
                                               std::move(scalar_part), std::move(histogram_part), std::nullopt);
        if (!st.ok()) co_return st;
        s.count_rows(lines);
    }
    spool = LineSpool();
    co_return ok_status();
}

// Deletes what earlier attempts may have left under their generations, then
// inserts the bodies in order, each streamed from its file.
boost::asio::awaitable<Status> send_direct_bodies(RunStages& s, std::vector<DirectBody> bodies,
                                                  std::string_view table, std::string_view name) {
    const ClickHouseClient& ch = *s.services.clickhouse;
    if (s.had_phase) {
        co_await weigh_earlier_inserts(s, table);
        if (!s.late.generations.empty()) s.late.tables.emplace_back(table);
        // Rows of interrupted attempts carry those attempts' generations, and
        // a registration may hand out a new one: delete them all.
        std::vector<std::uint32_t> generations = s.earlier_generations;
        generations.push_back(s.generation);
        Status del = co_await delete_clickhouse_generations(ch, table, s.storage_key, std::move(generations));
        if (!del.ok()) co_return s.fail(fmt::format("[{} delete]", name), del.error());
        // An earlier generation is gone once this attempt cleaned both tables
        // of it after its inserts ended; after a histogram delete alone its
        // scalar rows still stand, and a run that starts over must delete
        // them then. One whose inserts may still land stays listed, and so
        // does the one handed back again: this attempt's rows stand under
        // it, and its entry keeps the time of their sends.
        if (table == kHistogramsTable && s.stage < ImportStage::Scalars) {
            std::vector<std::uint32_t> gone;
            for (std::uint32_t g : s.earlier_generations)
                if (g != s.generation &&
                    std::find(s.late.generations.begin(), s.late.generations.end(), g) == s.late.generations.end())
                    gone.push_back(g);
            s.services.checkpoint->forget_generations(s.run_id, gone);
        }
    } else {
        // No attempt on record here, yet the checkpoint may be a fresh copy
        // of the folder or on another machine while an earlier attempt's
        // rows stand under the generation just handed back: the same bodies
        // under a new attempt's tokens would land beside them. Asked first,
        // so that a run new to the table costs a read and not a mutation;
        // where rows stand, the earlier attempts' statements are ended first
        // (which proves all gone only on one server).
        Result<bool> present = co_await clickhouse_generation_has_rows(ch, table, s.storage_key, s.generation);
        if (!present.ok()) co_return s.fail(fmt::format("[{} delete]", name), present.error());
        if (*present) {
            if (!s.deletes_weighed) {
                s.deletes_weighed = true;
                s.proven = co_await clickhouse_end_earlier_inserts(ch, clickhouse_run_prefix(s.storage_key),
                                                                   clickhouse_attempt_prefix(s.storage_key,
                                                                                             s.attempt));
            }
            Status del = co_await delete_clickhouse_generation(ch, table, s.storage_key, s.generation);
            if (!del.ok()) co_return s.fail(fmt::format("[{} delete]", name), del.error());
        }
    }
    for (std::size_t i = 0; i < bodies.size(); ++i) {
        DirectBody& body = bodies[i];
        const ClickHouseInsertName insert_name = direct_insert_name(s, table, i);
        Status st = co_await insert_clickhouse_tsv_file(ch, table, body.text, std::move(body.batch_id), s.generation,
                                                        s.attempt, insert_name);
        if (!st.ok()) co_return s.fail(fmt::format("[{} batch {}/{}]", name, i + 1, bodies.size()), st.error());
        s.count_rows(body.lines);
        body.text = LineSpool();  // its disk space back at once
    }
    co_return ok_status();
}

// Appends whole lines to bodies of at most `max_lines` lines each, each in a
// file of its own, hashing each body's batch id on the way.
struct BodyCutter {
    BodyCutter(std::vector<DirectBody>& out, std::string_view table_name, std::size_t lines_per_body)
        : bodies(out), table(table_name), max_lines(lines_per_body) {}

    std::vector<DirectBody>& bodies;
    std::string_view table;
    std::size_t max_lines;
    std::size_t lines_in_last = 0;
    std::optional<ClickHouseBatchId> hash{};
    Status failed = ok_status();

    void add(std::string_view lines) {
        while (!lines.empty() && failed) {
            if (bodies.empty() || lines_in_last == max_lines) {
                if (Status ended = finish(); !ended) return;
                bodies.emplace_back();
                hash.emplace(kDirectTsvTag, table);
                lines_in_last = 0;
            }
            const std::size_t before = lines_in_last;
            std::size_t take = 0;
            while (lines_in_last < max_lines && take < lines.size()) {
                const void* nl = std::memchr(lines.data() + take, '\n', lines.size() - take);
                if (nl == nullptr) {
                    take = lines.size();
                    break;
                }
                take = std::size_t(static_cast<const char*>(nl) - lines.data()) + 1;
                ++lines_in_last;
            }
            const std::string_view piece = lines.substr(0, take);
            failed = bodies.back().text.append(piece);
            hash->update(piece);
            bodies.back().lines += lines_in_last - before;
            lines.remove_prefix(take);
        }
    }
    // Ends the body being filled; the first failure to write, if any.
    Status finish() {
        if (hash) {
            bodies.back().batch_id = hash->finish();
            if (failed) failed = bodies.back().text.finish();
        }
        hash.reset();
        return failed;
    }
};

// The bodies of a table converted ahead: its run ids replaced, cut into
// bodies as the spool is read back.
Result<std::vector<DirectBody>> direct_bodies_of(std::string_view key, LineSpool& tsv, std::string_view table) {
    std::vector<DirectBody> bodies;
    BodyCutter cutter{bodies, table, kDirectLines};
    std::string keyed;
    for (;;) {
        auto more = tsv.next_lines(std::size_t(-1), [&](std::string_view lines) {
            keyed.clear();
            append_tsv_with_run_id(keyed, lines, key);
            cutter.add(keyed);
        });
        if (!more.ok()) return std::move(more).take_error();
        if (!*more) break;
    }
    tsv = LineSpool();
    Status done = cutter.finish();
    if (!done) return std::move(done).take_error();
    return bodies;
}

// The id of a table's load names what the load carries, its bytes: the
// same load sent again (a retry, a rerun after a kill) is taken once, while
// a load of other content (the history of a repaired folder) is a load of
// its own. The generation stays out of it: every attempt registers the run
// again and is handed a new one, so a rerun of a load the service had
// applied would come under an id it has never seen and land a second time.
Result<std::string> bulk_batch_id(const RunStages& s, BulkTable table, const TempFile& file) {
    Sha256 digest;
    std::string buffer(std::size_t(1) << 20, '\0');
    for (std::uint64_t offset = 0;;) {
        auto got = read_at_most(file.fd(), offset, buffer.data(), buffer.size());
        if (!got) return std::move(got).take_error();
        if (*got == 0) break;
        digest.update(std::string_view(buffer.data(), *got));
        offset += *got;
    }
    return fmt::format("wandb-import:{}:{}:parquet:{}", s.run_id, bulk_table_name(table), digest.hex_digest());
}

// The table's file goes out streamed from where the conversion wrote it.
boost::asio::awaitable<Status> send_bulk_table(const RunStages& s, const std::optional<TempFile>& file,
                                               BulkTable table, std::uint64_t rows) {
    if (!file) co_return ok_status();
    auto digest = [&s, table, &file] { return bulk_batch_id(s, table, *file); };
    auto batch_id = co_await run_blocking(std::move(digest));
    if (!batch_id.ok()) co_return std::move(batch_id).take_error();
    auto presigned = co_await presign_bulk_upload(s.services.ingest, s.run_id, s.storage_key,
                                                  std::string(kParquetType), table);
    if (!presigned.ok()) co_return std::move(presigned).take_error();
    Status put = co_await upload_bulk_file(s.services.ingest, presigned->put_url, std::string(kParquetType), *file);
    if (!put.ok()) co_return put;
    Status committed = co_await commit_bulk_upload(s.services.ingest, s.run_id, s.storage_key, s.generation, rows,
                                                   table, *batch_id);
    if (committed.ok() && table == BulkTable::Datapoints) s.count_rows(rows);
    co_return committed;
}

// The run's config without W&B's keys; null when the run has none.
UploadConfig config_for_upload(const RunDocuments& docs) {
    if (!docs.config) return UploadConfig{};
    return wandb_config_for_upload(docs.config, WandbConfigForm::Plain);
}

}  // namespace

Result<DirectHistoryBodies> convert_history_for_direct(std::string_view storage_key,
                                                       const std::vector<HistoryPart>& history_files,
                                                       std::size_t max_lines, bool want_scalars,
                                                       bool want_histograms) {
    DirectHistoryBodies out;
    max_lines = std::max<std::size_t>(max_lines, 1);
    BodyCutter scalars{out.scalars, kDatapointsTable, max_lines};
    BodyCutter histograms{out.histograms, kHistogramsTable, max_lines};
    HistoryPieceSink sink = [&](HistoryTable table, std::string_view lines) {
        if (table == HistoryTable::Scalars) {
            if (want_scalars) scalars.add(lines);
        } else if (want_histograms) {
            histograms.add(lines);
        }
    };
    auto summary = stream_history_tsv(storage_key, history_files, sink);
    if (!summary.ok()) return std::move(summary).take_error();
    for (BodyCutter* cutter : {&scalars, &histograms}) {
        Status done = cutter->finish();
        if (!done) return std::move(done).take_error();
    }
    out.summary = std::move(*summary);
    return out;
}

HistoryMemory::HistoryMemory(std::size_t bytes)
    : bytes_(std::make_shared<Semaphore>(std::max<std::size_t>(bytes, 1))), total_(std::max<std::size_t>(bytes, 1)) {}

boost::asio::awaitable<SemaphorePermit> HistoryMemory::reserve(std::size_t bytes) const {
    const std::size_t n = std::clamp<std::size_t>(bytes, 1, total_);
    // The budget is never closed and the wait not cancelled: it always ends
    // with the bytes held.
    std::optional<SemaphorePermit> permit = co_await Semaphore::acquire_owned(bytes_, n);
    if (!permit) co_return SemaphorePermit(nullptr, 0);
    co_return std::move(*permit);
}

IngestMethod parse_ingest_method(std::string_view method) {
    if (method == "bulk") return IngestMethod::Bulk;
    if (method == "direct" || method == "direct-rollup") return IngestMethod::Direct;
    return IngestMethod::Pipeline;
}

ImportStage parse_import_stage(const std::optional<std::string>& phase) {
    if (!phase) return ImportStage::NotStarted;
    static constexpr std::pair<std::string_view, ImportStage> kStages[] = {
        {"init", ImportStage::Init},         {"scalars", ImportStage::Scalars},
        {"histograms", ImportStage::Histograms}, {"snapshot", ImportStage::Snapshot},
        {"audio", ImportStage::Audio},       {"finished", ImportStage::Finished},
    };
    for (const auto& [text, stage] : kStages)
        if (*phase == text) return stage;
    return ImportStage::NotStarted;
}

std::string replace_tsv_run_id(std::string_view text, std::string_view id) {
    std::string out;
    if (text.empty()) return out;
    out.reserve(text.size() + id.size());
    append_tsv_with_run_id(out, text, id);
    return out;
}

void append_tsv_with_run_id(std::string& out, std::string_view text, std::string_view id) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t nl = text.find('\n', pos);
        const bool has_nl = nl != std::string_view::npos;
        const std::string_view content = text.substr(pos, has_nl ? nl - pos : std::string_view::npos);
        if (!content.empty()) {
            out.append(id);
            if (const std::size_t tab = content.find('\t'); tab != std::string_view::npos)
                out.append(content.substr(tab));
        }
        if (has_nl) out.push_back('\n');
        pos = has_nl ? nl + 1 : text.size();
    }
}

Result<SpooledHistory> spool_history_tsv(const std::vector<HistoryPart>& history_files) {
    SpooledHistory out;
    Status failed = ok_status();
    HistoryPieceSink sink = [&](HistoryTable table, std::string_view lines) {
        if (!failed) return;
        failed = (table == HistoryTable::Scalars ? out.scalars : out.histograms).append(lines);
    };
    auto summary = stream_history_tsv("", history_files, sink);
    if (!summary.ok()) return std::move(summary).take_error();
    if (!failed) return std::move(failed).take_error();
    for (LineSpool* spool : {&out.scalars, &out.histograms}) {
        Status s = spool->finish();
        if (!s) return std::move(s).take_error();
    }
    out.scalar_rows = summary->scalar_rows;
    out.max_step = summary->max_step;
    return out;
}

ConfigTopLevel wandb_config_top_level(WandbConfigForm form) {
    ConfigTopLevel top;
    top.keep = [](std::string_view name) { return !name.starts_with("_wandb"); };
    if (form == WandbConfigForm::Wrapped)
        top.value = [](JsonNode value) {
            const JsonNode inner = value.find("value");
            return inner ? inner : value;
        };
    return top;
}

UploadConfig wandb_config_for_upload(JsonNode config, WandbConfigForm form) {
    return sanitize_config(config, wandb_config_top_level(form));
}

std::vector<std::string> collect_history_part_paths(const std::vector<HistoryPart>& parts) {
    std::vector<std::string> out;
    out.reserve(parts.size());
    for (const HistoryPart& part : parts) out.push_back(utf8_lossy(part.path.native()));
    return out;
}

WandbRunIdentity wandb_run_identity(const WandbImportRun& run) {
    return WandbRunIdentity{run.entity, run.node_id, run.run_id, run.project, run.wandb_project};
}

std::string scanned_run_external_id(const WandbImportRun& run) {
    return scanned_run_external_id(wandb_run_identity(run));
}

Result<ImportedRunConfigBody> imported_run_config_body(std::string_view run_id, const UploadConfig& config,
                                                       JsonNode wandb_config, WandbConfigForm form) {
    ImportedRunConfigBody out;
    std::optional<RunConfigBody> body;
    Status written = ok_status();
    auto put = [&](std::string_view piece) -> Status {
        if (!body) {
            auto started = RunConfigBody::start(run_id, config);
            if (!started.ok()) return written = std::move(started).take_error();
            body.emplace(std::move(*started));
        }
        return written = body->append(piece);
    };
    auto defs = write_wandb_metric_definitions(wandb_config, form, put);
    if (!written.ok()) return std::move(written).take_error();
    if (!defs.ok()) {
        out.left_out = std::move(defs).take_error();
        return out;
    }
    if (!*defs) return out;
    if (Status s = body->finish(); !s.ok()) return std::move(s).take_error();
    out.body = std::move(body);
    return out;
}

Result<ImportedRunFacts> read_imported_run_facts(std::string_view run_id, RunDocuments docs) {
    ImportedRunFacts facts;
    facts.details = read_group_job_type_notes(docs.run_meta, docs.metadata);
    facts.config = config_for_upload(docs);
    if (docs.config) {
        auto body = imported_run_config_body(run_id, facts.config, docs.config, WandbConfigForm::Plain);
        if (!body.ok()) return std::move(body).take_error();
        facts.config_body = std::move(body->body);
    }
    facts.run_meta = std::move(docs.run_meta);
    facts.metadata = std::move(docs.metadata);
    facts.summary = std::move(docs.summary);
    return facts;
}

boost::asio::awaitable<Result<InitRunResponse>> init_imported_run(IngestClient client, std::string run_id,
                                                                  const WandbImportRun& run,
                                                                  const ImportedRunFacts& facts) {
    const WandbRunDetails& details = facts.details;
    InitRunInputs in;
    in.run_id = std::move(run_id);
    in.project = run.project;
    in.name = run.name;
    if (auto started = parse_started_at(facts.metadata); started && *started >= 0)
        in.started_at = static_cast<std::uint64_t>(*started);
    in.tags = build_env_and_tags(facts.metadata, facts.run_meta);
    in.notes = details.notes;
    in.group = details.group;
    in.job_type = details.job_type;
    in.config = facts.config;
    in.sys = host_info_to_json(details.host);
    in.git = git_info_to_json(details.git);
    auto identity = build_wandb_source_identity(wandb_run_identity(run));
    if (identity) {
        in.provenance_metadata = std::move(identity);
        co_return co_await post_import_run_init(std::move(client), std::move(in));
    }
    co_return co_await init_run(std::move(client), std::move(in));
}

boost::asio::awaitable<Result<ImportedRun>> import_converted_run(const UploadServices& services,
                                                                 ConvertedRun converted,
                                                                 std::optional<std::string> stored_phase) {
    const WandbImportRun& run = converted.run;
    RunStages s{services, parse_ingest_method(services.method), scanned_run_external_id(wandb_run_identity(run)),
                {}, 0, {}, stored_phase.has_value(), parse_import_stage(stored_phase)};
    if (s.method == IngestMethod::Direct && !services.clickhouse)
        co_return Error::msg("ClickHouse client required for direct mode");
    RowsTakenBackOnFailure counted{s};

    // The generations earlier attempts stored, read before init adds its own.
    if (s.had_phase) {
        const double started = wall_seconds();
        const double bound = services.clickhouse
                                  ? double(services.clickhouse->insert_seconds) + kClickHouseInsertMarginSeconds
                                  : 0.0;
        for (const auto& g : services.checkpoint->uncleaned_generation_sends(s.run_id)) {
            s.earlier_generations.push_back(g.generation);
            s.earlier_ends.emplace_back(g.generation, g.sent_until.value_or(started) + bound);
        }
    }
    // The run's documents, read when its upload reaches it: what goes up
    // of them is written at once, and the files' texts are let go.
    const WandbImportRun* listed = &run;
    // Pointers only: GCC 12 frees an owning capture of an awaited lambda
    // twice.
    const std::string* run_id = &s.run_id;
    auto facts = co_await run_blocking([listed, run_id]() -> Result<ImportedRunFacts> {
        auto docs = read_run_documents(*listed);
        if (!docs.ok()) return std::move(docs).take_error();
        return read_imported_run_facts(*run_id, std::move(*docs));
    });
    if (!facts.ok()) co_return std::move(facts).take_error();
    auto init = co_await init_imported_run(services.ingest, s.run_id, run, *facts);
    if (!init.ok()) co_return s.fail("[init]", init.error());
    s.storage_key = init->storage_key;
    s.generation = init->generation;
    Status recorded = services.checkpoint->set_generation(s.run_id, s.generation);
    // Direct rows of a generation the checkpoint does not hold would never be
    // deleted by a later attempt, and would land twice.
    if (!recorded.ok() && s.method == IngestMethod::Direct)
        co_return Error::msg(fmt::format("[checkpoint] Failed to record generation {} in checkpoint DB {}: {}",
                                         s.generation, services.checkpoint->path().string(),
                                         recorded.error().display()));

    if (s.stage == ImportStage::NotStarted) {
        if (facts->config_body) {
            Status st = co_await post_run_config(services.ingest, std::move(*facts->config_body));
            if (!st.ok()) co_return s.fail("[metric_definitions]", st.error());
        }
        s.record("init");
    }
    facts->config = UploadConfig{};
    facts->config_body.reset();

    std::uint64_t scalar_rows = converted.history.scalar_rows;
    std::int64_t max_step = converted.history.max_step;
    if (s.method == IngestMethod::Bulk) {
        // The tables go to files a row group at a time; only the conversion
        // holds a share of the import's history memory.
        std::optional<SemaphorePermit> held;
        if (services.memory) held = co_await services.memory->reserve(kConversionMemory);
        const std::string key = s.storage_key;
        const auto files = run.history_files;
        const std::size_t share = held ? kConversionMemory : formats::kDefaultPageShare;
        auto convert = [key, files, share] {
            history::ReadShare within(share);
            return convert_history_to_parquet(key, files);
        };
        auto parquet = co_await run_blocking(std::move(convert));
        held.reset();
        if (!parquet.ok()) co_return std::move(parquet).take_error();
        scalar_rows = parquet->scalar_rows;
        max_step = parquet->max_step;
        if (s.stage < ImportStage::Scalars) {
            Status st = co_await send_bulk_table(s, parquet->scalar_parquet, BulkTable::Datapoints,
                                                 parquet->scalar_rows);
            if (!st.ok()) co_return std::move(st).take_error();
            s.record("scalars");
        }
        if (s.stage < ImportStage::Histograms) {
            Status st = co_await send_bulk_table(s, parquet->histogram_parquet, BulkTable::Histograms,
                                                 parquet->histogram_rows);
            if (!st.ok()) co_return std::move(st).take_error();
            s.record("histograms");
        }
    } else if (s.method == IngestMethod::Direct) {
        // Bodies converted here, under the storage key, wait in files; only
        // the conversion holds a share of the import's history memory.
        DirectHistoryBodies bodies;
        const bool scalars = s.stage < ImportStage::Scalars;
        const bool histograms = s.stage < ImportStage::Histograms;
        if (converted.convert_history_on_upload && s.stage < ImportStage::Snapshot) {
            std::optional<SemaphorePermit> held;
            if (services.memory) held = co_await services.memory->reserve(kConversionMemory);
            const std::string key = s.storage_key;
            const auto files = run.history_files;
            const std::size_t share = held ? kConversionMemory : formats::kDefaultPageShare;
            auto convert = [key, files, scalars, histograms, share] {
                history::ReadShare within(share);
                return convert_history_for_direct(key, files, kDirectLines, scalars, histograms);
            };
            services.counters->converting.fetch_add(1);
            auto done = co_await run_blocking(std::move(convert));
            services.counters->converting.fetch_sub(1);
            held.reset();
            if (!done.ok()) co_return std::move(done).take_error();
            bodies = std::move(*done);
            scalar_rows = bodies.summary.scalar_rows;
            max_step = bodies.summary.max_step;
        } else if (scalars || histograms) {
            const std::string key = s.storage_key;
            SpooledHistory& spooled = converted.history;
            auto cut = [&key, &spooled, &bodies, scalars, histograms]() -> Status {
                for (auto [wanted, spool, out, table] :
                     {std::tuple{scalars, &spooled.scalars, &bodies.scalars, kDatapointsTable},
                      std::tuple{histograms, &spooled.histograms, &bodies.histograms, kHistogramsTable}}) {
                    if (!wanted) continue;
                    auto cut_table = direct_bodies_of(key, *spool, table);
                    if (!cut_table.ok()) return std::move(cut_table).take_error();
                    *out = std::move(*cut_table);
                }
                return ok_status();
            };
            Status st = co_await run_blocking(std::move(cut));
            if (!st.ok()) co_return std::move(st).take_error();
        }
        if (s.stage < ImportStage::Scalars) {
            Status st = co_await send_direct_bodies(s, std::move(bodies.scalars), kDatapointsTable, "scalar");
            if (!st.ok()) co_return std::move(st).take_error();
            s.record("scalars");
        }
        if (s.stage < ImportStage::Histograms) {
            Status st = co_await send_direct_bodies(s, std::move(bodies.histograms), kHistogramsTable, "histogram");
            if (!st.ok()) co_return std::move(st).take_error();
            s.record("histograms");
        }
    } else {
        if (s.stage < ImportStage::Scalars) {
            Status st = co_await send_pipeline_table(s, converted.history.scalars, false);
            if (!st.ok()) co_return std::move(st).take_error();
            s.record("scalars");
        }
        if (s.stage < ImportStage::Histograms) {
            Status st = co_await send_pipeline_table(s, converted.history.histograms, true);
            if (!st.ok()) co_return std::move(st).take_error();
            s.record("histograms");
        }
    }

    if (s.stage < ImportStage::Snapshot) {
        Status st = co_await post_run_snapshot(services.ingest, build_imported_run_snapshot(s.run_id, max_step));
        if (!st.ok()) co_return s.fail("[snapshot]", st.error());
        s.record("snapshot");
    }
    if (s.stage < ImportStage::Audio) {
        for (AudioEntry& entry : converted.audio) {
            Status st = co_await upload_run_audio(services.ingest, s.run_id, std::move(entry));
            if (!st.ok()) co_return s.fail("[audio]", st.error());
        }
        for (std::size_t k = 0; k < converted.media.size(); ++k) {
            Status st = co_await upload_run_media(services.ingest, s.run_id, std::move(converted.media[k]), k);
            if (!st.ok()) co_return s.fail("[media]", st.error(), true);
        }
        s.record("audio");
    }
    Status stop = co_await post_run_stop(services.ingest, s.run_id,
                                         build_finish_event(facts->run_meta, facts->metadata, facts->summary));
    if (!stop.ok()) co_return s.fail("[stop]", stop.error());

    // An imported run counts its scalar rows, sent now or by an earlier
    // attempt whose stage is done.
    if (s.method != IngestMethod::Direct) {
        if (scalar_rows >= s.counted_until_done)
            services.counters->rows.fetch_add(scalar_rows - s.counted_until_done);
        else
            services.counters->rows.fetch_sub(s.counted_until_done - scalar_rows);
    }
    counted.imported = true;
    co_return ImportedRun{collect_history_part_paths(run.history_files), scalar_rows, std::move(s.late)};
}

}  // namespace velmora
