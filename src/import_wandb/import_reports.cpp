/*
 * Prints three plain-text reports on scanned runs: a dry-run summary, a per-run inspection and a
 * size estimate. Each report walks the runs and passes them through warn_unreadable_history, so
 * one bad history leads to a warning instead of ending the report. Row counts come from
 * classify_history_columns, which reads the history parts, and the byte and time figures are those
 * counts multiplied by the fixed rates below. Report lines go to standard output and warnings to
 * standard error, so redirecting the report keeps the two apart.
 */
#include "import_wandb/import_reports.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <map>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "json/json_read.hpp"
#include "console/output.hpp"
#include "basics/text.hpp"
#include "basics/visible_text.hpp"
#include "formats/parquet_reader.hpp"
#include "import_wandb/history_walk.hpp"
#include "import_wandb/history_part.hpp"
#include "import_wandb/history_tsv.hpp"
#include "import_wandb/import_driver.hpp"
#include "import_wandb/media.hpp"
#include "import_wandb/metadata.hpp"
#include "import_wandb/upload_stages.hpp"

namespace velmora {

namespace fs = std::filesystem;

namespace {

// Assumed raw TSV bytes for one row of each kind, shared by the dry run and the size estimate, so
// a change moves both reports. For example, 1,000,000 scalar rows count as 70,000,000 bytes, shown
// as 66.8 MB.
constexpr double kScalarRowBytes = 70.0;
constexpr double kHistogramRowBytes = 500.0;
// Scalar rows per second for one unit of concurrency: 10,000,000 rows at concurrency 20 give 10
// seconds.
constexpr double kRowsPerSecondPerWorker = 50000.0;
// Binary units, 2^20 and 2^30 bytes, although the reports label them MB and GB.
constexpr double kMB = 1048576.0;
constexpr double kGB = 1073741824.0;
// The character takes three bytes in UTF-8, so it is appended as a string, not repeated as a char.
// The length of 56 matches the project table: columns of 30, 12 and 12 with two blanks between
// them.
const std::string kRule = [] {
    std::string r;
    for (int i = 0; i < 56; ++i) r += "\u2500";
    return r;
}();

void out(std::string_view line) { write_line(stdout, line); }

// A metric definition as the inspection shows it inside the init info.
constexpr MetricDefinitionLayout kShownDefinition{": {\n          \"step_metric\": ",
                                                  ",\n          \"summary\": ", "\n        }"};

// What a report prints of a long text at a time.
constexpr std::size_t kShownPieceBytes = std::size_t{64} << 10;

// Rounds up without computing a + b - 1, which could overflow. 200,001 over 200,000 gives 2, and 0
// gives 0. The divisor must not be zero.
std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

// Length is measured after visible_text, since that is the text which gets printed, and in scalars
// rather than bytes. A name of 31 scalars is cut to 27 plus three dots, which again fills the 30
// of its column.
std::string project_cell(const std::string& raw) {
    const std::string name = visible_text(raw);
    if (scalar_count(name) <= 30) return name;
    return std::string(visible_prefix_scalars(name, 27)) + "...";
}

// A run whose history cannot be read (see WandbRunDir) fails its import;
// a report warns about it, naming the part, counts nothing of it and goes
// on with the other runs.
bool warn_unreadable_history(const WandbImportRun& run) {
    if (!run.history_problem) return false;
    write_line(stderr, visible_text(fmt::format("  Warning: failed to count rows for {}: {}",
                                                scanned_run_external_id(run), *run.history_problem)));
    return true;
}

// Text with every line after the first indented by `blanks` more.
void append_indented(std::string& out_text, std::string_view text, std::string_view blanks) {
    // The blanks follow the newline at once, so a text that ends in a newline leaves trailing
    // blanks.
    for (char c : text) {
        out_text += c;
        if (c == '\n') out_text += blanks;
    }
}

// Pretty JSON indented by four blanks as a block.
void print_indented_text(std::string_view pretty) {
    // The first line gets its indent here, because append_indented only adds blanks after a
    // newline.
    std::string text = "    ";
    append_indented(text, pretty, "    ");
    out(text);
}

void print_indented_json(const Json& value) { print_indented_text(json_pretty(value)); }

// A TSV line as shown: the tabs between fields stay, and each field goes
// through visible_text, since its TSV escapes leave terminal controls and
// invisible characters of a metric name as they are.
std::string visible_tsv_line(std::string_view line) {
    std::string shown;
    for (std::size_t start = 0;;) {
        const std::size_t tab = line.find('\t', start);
        // After the last tab, tab is npos and the length wraps to a huge number, which substr
        // clips to the end of the line. An empty last field is thus still handled.
        shown += visible_text(line.substr(start, tab - start));
        if (tab == std::string_view::npos) return shown;
        shown += '\t';
        start = tab + 1;
    }
}

Json optional_text_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// Judges the columns by the schema of one part, so a column that first appears in a later part is
// not in these figures. A part that cannot be opened prints no column lines, and the inspection
// goes on.
void print_columns(const HistoryPart& first_file) {
    auto source = open_history_part(first_file);
    if (!source.ok()) return;
    auto file = formats::ParquetFile::open(*source);
    if (!file.ok()) return;
    std::size_t numeric = 0, histogram = 0;
    std::vector<std::string> skipped;
    for (const formats::Field& f : (*file)->schema()) {
        // Type is tested before name: a numeric _step counts as numeric, and the three names only
        // keep such columns out of the skipped list when they have some other type.
        if (f.type.is_numeric())
            ++numeric;
        else if (f.type.id == formats::TypeId::Struct && formats::find_child(f.type, "packedBins"))
            ++histogram;
        else if (f.name != "_timestamp" && f.name != "_runtime" && f.name != "_step")
            skipped.push_back(f.name);
    }
    // The count is printed before the list is cut, so 14 skipped columns show as 14 with the first
    // ten named.
    out(fmt::format("  Columns:  {} numeric, {} histogram, {} skipped", numeric, histogram, skipped.size()));
    if (!skipped.empty()) {
        if (skipped.size() > 10) skipped.resize(10);
        out(visible_text(fmt::format("  Skipped:  {}", fmt::join(skipped, ", "))));
    }
}

// Prints what is known of one run, section by section. No step ends the inspection when it fails:
// a failed count or stream drops its lines, and unreadable documents are replaced by empty ones.
// The history parts are gone through again for the schema, the counts and the sample, so the cost
// grows with the size of the history.
void inspect_run(const WandbImportRun& run) {
    const std::string id = scanned_run_external_id(run);
    out(fmt::format("\u2500\u2500\u2500 {} \u2500\u2500\u2500", visible_text(id)));
    out(fmt::format("  Project:  {}", visible_text(run.project)));
    out(fmt::format("  Run name: {}", visible_text(run.name)));
    out(fmt::format("  W&B ID:   {}", visible_text(run.run_id)));
    out(fmt::format("  Parquet:  {} files ({:.1f} MB)", run.history_files.size(),
                    static_cast<double>(run_files_total_size(run)) / kMB));
    if (!run.history_files.empty()) print_columns(run.history_files.front());
    if (auto counts = classify_history_columns(run.history_files); counts.ok()) {
        out(fmt::format("  Rows:     {} scalar, {} histogram", format_count_compact(counts->scalar_rows),
                        format_count_compact(counts->histogram_rows)));
        if (counts->audio_columns > 0) out(fmt::format("  Audio:    {} columns", counts->audio_columns));
    }
    // The whole history is read, for its metric names and to know that it
    // reads, but only the first lines are kept.
    constexpr std::size_t kSampleLines = 10;
    std::vector<std::string> sample;
    HistoryPieceSink keep_first = [&sample](HistoryTable table, std::string_view lines) {
        // Returning early only drops the piece; the stream still runs to its end, which the metric
        // names below depend on. Kept lines are copied into strings because a piece is only a
        // view.
        if (table != HistoryTable::Scalars || sample.size() >= kSampleLines) return;
        for (std::string_view line : split_text_by_lines(lines, 1)) {
            if (sample.size() >= kSampleLines) break;
            sample.emplace_back(line);
        }
    };
    std::string run_field;
    append_tsv_escaped(run_field, id);
    auto tsv = stream_history_tsv(run_field, run.history_files, keep_first);
    if (tsv.ok() && tsv->scalar_rows > 0) {
        out("");
        out("  Sample TSV (first 10 rows):");
        for (std::string_view line : sample) {
            // The newline goes first, since a carriage return can only be the last character once
            // the newline is gone.
            if (line.ends_with('\n')) line.remove_suffix(1);
            if (line.ends_with('\r')) line.remove_suffix(1);
            out("    " + visible_tsv_line(line));
        }
    }
    // The run's documents, read now and let go with the run.
    auto read = read_run_documents(run);
    if (!read.ok())
        write_line(stderr, visible_text(fmt::format("  Warning: failed to read the metadata of {}: {}", id,
                                                    read.error().display())));
    // When reading failed, empty documents stand in, so the init info and the finish payload are
    // still printed after the warning.
    const RunDocuments docs = read.ok() ? std::move(*read) : RunDocuments{};
    const WandbRunDetails details = read_group_job_type_notes(docs.run_meta, docs.metadata);
    Json info = Json::object();
    info["run_id"] = id;
    info["project"] = run.project;
    info["name"] = run.name;
    // Only the number of scalar metrics is shown here, while histogram names are listed in full.
    // After a failed stream these are 0 and an empty array.
    info["metric_names"] = tsv.ok() ? tsv->scalar_metrics.size() : std::size_t{0};
    Json histogram_names = Json::array();
    if (tsv.ok())
        for (const auto& n : tsv->histogram_metrics) histogram_names.push_back(n);
    info["histogram_names"] = std::move(histogram_names);
    info["tags"] = build_env_and_tags(docs.metadata, docs.run_meta);
    info["group"] = optional_text_json(details.group);
    info["job_type"] = optional_text_json(details.job_type);
    info["notes"] = optional_text_json(details.notes);
    // The configuration's size is found by adding up its pieces as they are written, so its text
    // is never held whole here. Without a configuration it stays 0.
    std::size_t config_bytes = 0;
    if (docs.config)
        (void)docs.config.write_chunks(0, [&config_bytes](std::string_view piece) {
            config_bytes += piece.size();
            return ok_status();
        });
    // The metric definitions, of tens of MiB maybe, laid out as they are
    // made as the rest of the object would lay out a tree of them; past
    // their bound, as the upload leaves them out, null.
    std::string text = json_pretty(info);
    // Takes off the closing newline and brace so that further members can be added as text. This
    // holds because info always has members; an empty object might not end in these two
    // characters.
    text.resize(text.size() - 2);  // "\n}"
    text += ",\n  \"metric_definitions\": ";
    out("");
    out("  Init info:");
    std::string shown = "    ";
    append_indented(shown, text, "    ");
    // A first pass writes the definitions to a sink that discards them, just to learn whether they
    // can be written. It must come before any printing: once part of the definitions is out, it
    // could not be replaced by null.
    auto counted = docs.config ? write_wandb_metric_definitions(docs.config, WandbConfigForm::Plain,
                                                                [](std::string_view) { return ok_status(); })
                               : Result<bool>(false);
    if (counted.ok() && *counted) {
        // The first definition is preceded by the opening brace and each later one by a comma, so
        // no comma is left over at the end.
        const char* separator = "{";
        (void)walk_wandb_metric_definitions(docs.config, WandbConfigForm::Plain, [&](const WandbMetricDefinition& d) {
            shown += separator;
            separator = ",";
            shown += "\n        ";
            append_metric_definition(shown, d, kShownDefinition);
            // Hands the text on in pieces of about 64 KiB to keep memory bounded. It uses
            // write_text because out would end the line in the middle of the JSON. From here on,
            // shown holds only what is not yet printed, and the last piece goes out with the
            // closing brace.
            if (shown.size() >= kShownPieceBytes) {
                (void)write_text(stdout, shown);
                shown.clear();
            }
            return ok_status();
        });
        shown += "\n      }";
    } else {
        shown += "null";
    }
    // Closes the init info by hand. The doubled braces are how fmt writes a single one.
    shown += fmt::format(",\n      \"config_bytes\": {}\n    }}", config_bytes);
    out(shown);
    out("");
    out("  Finish payload:");
    print_indented_json(build_finish_event(docs.run_meta, docs.metadata, docs.summary));
    out("");
}

}  // namespace

std::string format_count_compact(std::uint64_t n) { return format_row_count(n); }

// Adds up the rows of the readable runs, in total and per project, then turns the totals into
// request counts for the chosen method. It only reads and prints; a run that cannot be counted
// gets a warning and adds no rows.
Status print_import_dry_run(const std::vector<WandbImportRun>& runs, std::string_view method,
                            std::uint64_t concurrency, bool direct) {
    out(fmt::format("Dry run \u2014 scanning {} runs...", runs.size()));
    out("");
    std::uint64_t scalars = 0, histograms = 0, audio = 0;
    // Projects in first-seen order, so equal totals keep that order.
    std::vector<std::pair<std::string, std::pair<std::uint64_t, std::uint64_t>>> projects;
    for (const WandbImportRun& run : runs) {
        if (warn_unreadable_history(run)) continue;
        auto counts = classify_history_columns(run.history_files);
        if (!counts.ok()) {
            write_line(stderr, visible_text(fmt::format("  Warning: failed to count rows for {}: {}",
                                                        scanned_run_external_id(run), counts.error().display())));
            continue;
        }
        scalars += counts->scalar_rows;
        histograms += counts->histogram_rows;
        audio += counts->audio_columns;
        auto it = std::find_if(projects.begin(), projects.end(), [&](const auto& p) { return p.first == run.project; });
        // The iterator is taken from insert, because a growing vector invalidates the ones
        // obtained before.
        if (it == projects.end()) it = projects.insert(projects.end(), {run.project, {0, 0}});
        it->second.first += counts->scalar_rows;
        it->second.second += counts->histogram_rows;
    }
    // Counts the runs passed in, including those skipped above with a warning, and the request
    // figures below build on it.
    const std::uint64_t n = runs.size();
    out("Summary:");
    out(fmt::format("  Runs:       {}", n));
    out(fmt::format("  Scalar rows:    {}", format_count_compact(scalars)));
    out(fmt::format("  Histogram rows: {}", format_count_compact(histograms)));
    if (audio > 0) out(fmt::format("  Audio columns:  {}", audio));
    out(fmt::format("  Est. raw TSV:   {:.1f} MB",
                    (static_cast<double>(scalars) * kScalarRowBytes + static_cast<double>(histograms) * kHistogramRowBytes) /
                        kMB));
    // The direct flag is tested first and so wins over the method text. Any text other than "bulk"
    // is reported as pipeline. For 4 runs, direct shows ~12 calls and ~8 inserts, and bulk shows
    // ~20 calls.
    if (direct) {
        out("  Method:         direct");
        out(fmt::format("  CF Worker calls: ~{} ({}/run)", n * 3, 3));
        out(fmt::format("  ClickHouse inserts: ~{} (scalar + histogram)", n * 2));
    } else if (method == "bulk") {
        out("  Method:         bulk");
        out(fmt::format("  API calls:      ~{} ({}/run)", n * 5, 5));
    } else {
        // Batches are worked out from the totals over all runs, not run by run. With 4 runs,
        // 450,000 scalar and 20,001 histogram rows, that is 3 + 2 batches and 3 + 2 + 8 = 13
        // calls.
        const std::uint64_t scalar_batches = ceil_div(scalars, 200000);
        const std::uint64_t histogram_batches = ceil_div(histograms, 20000);
        out("  Method:         pipeline");
        out(fmt::format("  Batches:        {} scalar + {} histogram", scalar_batches, histogram_batches));
        out(fmt::format("  API calls:      ~{}", scalar_batches + histogram_batches + n * 2));
        // Zero concurrency would divide by zero, so the time line is left out. Only scalar rows
        // enter the estimate.
        if (concurrency > 0)
            out(fmt::format("  Est. time:      {:.0f}s at concurrency {}",
                            static_cast<double>(scalars) / (static_cast<double>(concurrency) * kRowsPerSecondPerWorker),
                            concurrency));
    }
    // With a single project the table would only repeat the summary. The sort is by scalar plus
    // histogram rows, largest first, and must stay stable to keep the first-seen order on ties.
    if (projects.size() >= 2) {
        std::stable_sort(projects.begin(), projects.end(), [](const auto& a, const auto& b) {
            return a.second.first + a.second.second > b.second.first + b.second.second;
        });
        out("");
        out("  Top projects:");
        out(fmt::format("  {} {} {}", pad_right("Project", 30), pad_left("Scalar", 12), pad_left("Histogram", 12)));
        out("  " + kRule);
        for (std::size_t i = 0; i < projects.size() && i < 20; ++i) {
            const auto& [name, rows] = projects[i];
            out(fmt::format("  {} {} {}", pad_right(project_cell(name), 30),
                            pad_left(format_count_compact(rows.first), 12),
                            pad_left(format_count_compact(rows.second), 12)));
        }
    }
    return ok_status();
}

Status print_import_inspection(const std::vector<WandbImportRun>& runs, std::uint64_t limit) {
    // A limit above the number of runs is cut to that number, so the loop never indexes past the
    // end.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(runs.size(), limit));
    out(fmt::format("Inspecting first {} of {} runs:", n, runs.size()));
    out("");
    for (std::size_t i = 0; i < n; ++i) {
        if (!warn_unreadable_history(runs[i])) {
            inspect_run(runs[i]);
            continue;
        }
        // Works on a copy without history files, so the run's names, documents and payloads are
        // still shown, with 0 files and no attempt to read the history that failed. The caller's
        // run stays unchanged.
        WandbImportRun without_history = runs[i];
        without_history.history_files.clear();
        inspect_run(without_history);
    }
    return ok_status();
}

// Lists the history files with their sizes, counts rows in a sample of them and scales the result
// by bytes. Storage and time figures all derive from these two row estimates.
Status estimate_import_size(const std::vector<WandbImportRun>& runs) {
    out(fmt::format("Estimating import size from {} runs...", runs.size()));
    out("");
    std::vector<std::pair<HistoryPart, std::uint64_t>> files;
    std::uint64_t total = 0;
    for (const WandbImportRun& run : runs) {
        if (warn_unreadable_history(run)) continue;
        for (const HistoryPart& part : run.history_files) {
            // A file whose size cannot be read is left out of both the file count and the total.
            auto st = part.folder.stat(part.relative, Open::LinksInside);
            if (!st) continue;
            const auto size = std::uint64_t(st->st_size);
            files.emplace_back(part, size);
            total += size;
        }
    }
    out(fmt::format("  Parquet files:  {} ({:.1f} GB)", files.size(), static_cast<double>(total) / kGB));
    // Sorting by size first makes the even steps below pick files from the smallest to the
    // largest, instead of a run of similar ones.
    std::stable_sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    double est_scalars = 0, est_histograms = 0;
    if (!files.empty()) {
        const std::size_t s = std::min<std::size_t>(files.size(), 200);
        // With 1,000 files the step is 5 and the picks are 0, 5, up to 995; with 300 it is 1.5 and
        // they are 0, 1, 3, 4 and so on. Up to 200 files the step is 1 and each file is picked
        // once. The index stays below the file count because i is less than s.
        const double step = static_cast<double>(files.size()) / static_cast<double>(s);
        std::uint64_t sampled_bytes = 0, sampled_scalars = 0, sampled_histograms = 0;
        for (std::size_t i = 0; i < s; ++i) {
            const auto& [part, size] = files[static_cast<std::size_t>(std::floor(static_cast<double>(i) * step))];
            sampled_bytes += size;
            auto counts = classify_history_columns({part});
            if (!counts.ok()) continue;
            sampled_scalars += counts->scalar_rows;
            sampled_histograms += counts->histogram_rows;
        }
        // If the sampled files are all empty, a ratio of 1 avoids dividing by zero. Otherwise 10
        // GB in total against 2 GB sampled gives 5, so 3,000,000 sampled rows become 15,000,000.
        const double ratio = sampled_bytes == 0 ? 1.0 : static_cast<double>(total) / static_cast<double>(sampled_bytes);
        est_scalars = static_cast<double>(sampled_scalars) * ratio;
        est_histograms = static_cast<double>(sampled_histograms) * ratio;
    }
    // Casting a double that is too large for the integer type is undefined in C++, hence the
    // saturating conversion.
    const std::uint64_t scalar_rows = saturating_u64(est_scalars);
    const std::uint64_t histogram_rows = saturating_u64(est_histograms);
    out(fmt::format("  Est. scalar rows:    {}", format_count_compact(scalar_rows)));
    out(fmt::format("  Est. histogram rows: {}", format_count_compact(histogram_rows)));
    const double scalar_bytes = static_cast<double>(scalar_rows) * kScalarRowBytes;
    const double histogram_bytes = static_cast<double>(histogram_rows) * kHistogramRowBytes;
    const double raw = scalar_bytes + histogram_bytes;
    out("");
    out("  Raw storage:");
    out(fmt::format("    Scalar:     {:.1f} GB", scalar_bytes / kGB));
    out(fmt::format("    Histogram:  {:.1f} GB", histogram_bytes / kGB));
    out(fmt::format("    Total:      {:.1f} GB", raw / kGB));
    out("");
    out("  ClickHouse compressed (estimated):");
    // 100 GB of raw data shows as 20.0, 12.5 and 10.0 GB.
    for (int factor : {5, 8, 10}) out(fmt::format("    {:>2}x compression: {:.1f} GB", factor, raw / factor / kGB));
    out("");
    out("  Ingestion time (estimated):");
    for (int c : {50, 100, 200}) {
        // 600,000,000 scalar rows at concurrency 50 take 240 seconds, shown as 4 min; histogram
        // rows are not counted.
        const double seconds = static_cast<double>(scalar_rows) / (c * kRowsPerSecondPerWorker);
        out(fmt::format("    concurrency {:>3}: {:.0f} min ({:.0f}s)", c, seconds / 60.0, seconds));
    }
    return ok_status();
}

}  // namespace velmora
