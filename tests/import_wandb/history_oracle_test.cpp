// A run of several W&B-style history parts (written by DuckDB: four codecs,
// several row groups, a part without _step, integers of every width, values
// past 2^53, NaN and infinities, strings, booleans and plain structs, packed
// histograms of both count forms) gives exactly the points that follow from
// DuckDB's own reading of the same files, in all three forms; and the
// Parquet tables we write read back in DuckDB with the declared types.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <set>

#include <unistd.h>

#include <gtest/gtest.h>

#include "import_wandb/converter.hpp"
#include "import_wandb/folder_fixture.hpp"
#include "import_wandb/history_tsv.hpp"
#include "import_wandb/tsv_reference.hpp"
#include "import_wandb/upload_stages.hpp"
#include "import_wandb/history_parts.hpp"

namespace velmora {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

// Holds a real tab and a real backslash, both of which TSV must escape, so the run id field tests
// the escaping too.
const char* kRun = "run\tid\\x";
// The order counts: part_paths and expected_points both walk this list, and the tests compare
// points by index.
const std::vector<std::string> kParts = {"history_0", "history_1", "history_2", "history_3", "history_4"};

std::vector<HistoryPart> part_paths() {
    std::vector<fs::path> out;
    for (const auto& p : kParts) out.push_back(testing::history_fixture(p + ".parquet"));
    return testing::history_parts(out);
}

json load(const fs::path& p) { return json::parse(testing::read_file(p)); }

// A DuckDB JSON cell as a double (NaN and infinities come as strings).
double number(const json& v, const std::string& type) {
    if (v.is_string()) {
        std::string s = v.get<std::string>();
        // A string other than the first two spellings is taken as negative infinity.
        return s == "NaN" ? NAN : s == "Infinity" ? INFINITY : -INFINITY;
    }
    // The decimal in the JSON parses to the nearest double, which need not be a float: 0.1 must
    // become 0.10000000149..., the value a widened FLOAT has. Narrowing and widening again gives
    // exactly that.
    if (type == "FLOAT") return double(float(v.get<double>()));
    // Must come before the signed test, which is also true for unsigned numbers; a UBIGINT above
    // 2^63 - 1 would turn negative there.
    if (v.is_number_unsigned()) return double(v.get<std::uint64_t>());
    if (v.is_number_integer()) return double(v.get<std::int64_t>());
    return v.get<double>();
}

// Types outside this set, such as BOOLEAN and VARCHAR, give neither points nor metric names.
bool numeric_type(const std::string& t) {
    static const std::set<std::string> kinds = {"TINYINT", "SMALLINT", "INTEGER", "BIGINT", "UTINYINT",
                                                "USMALLINT", "UINTEGER", "UBIGINT", "FLOAT", "DOUBLE"};
    return kinds.count(t) > 0;
}

// The packed-histogram rule over DuckDB's reading of one cell.
std::optional<std::pair<std::vector<double>, std::vector<std::uint64_t>>> packed(const json& cell) {
    if (!cell.is_object() || !cell.contains("packedBins") || cell["packedBins"].is_null()) return std::nullopt;
    const json& pb = cell["packedBins"];
    double min = pb["min"].get<double>(), size = pb["size"].get<double>();
    // Bins without a positive width make no histogram.
    if (size <= 0) return std::nullopt;
    std::vector<json> elems;
    if (pb["count"].is_array()) {
        elems = pb["count"].get<std::vector<json>>();
        // More than 512 bins drops the cell; the list is not shortened to fit.
        if (elems.empty() || elems.size() > 512) return std::nullopt;
    } else {
        // In this form count is the number of bins and values holds the counts.
        double n = pb["count"].get<double>();
        if (n < 1 || n > 512) return std::nullopt;
        if (!pb["values"].is_array()) return std::nullopt;
        auto values = pb["values"].get<std::vector<json>>();
        // The shorter of the two wins: a count of 10 with 3 values gives 3 bins and 4 edges. The
        // cast cuts a fractional count, so 2.5 takes 2 values.
        elems.assign(values.begin(), values.begin() + std::min<size_t>(size_t(n), values.size()));
    }
    std::vector<std::uint64_t> counts;
    // A null count stands for 0 and fractions are cut off, so 2.7 becomes 2.
    for (const json& e : elems) counts.push_back(e.is_null() ? 0 : std::uint64_t(std::max(0.0, std::trunc(e.get<double>()))));
    std::vector<double> edges;
    // There is one edge more than counts: min 0, size 0.5 and 3 counts give 0, 0.5, 1, 1.5. Each
    // edge is multiplied out, not summed up step by step, because the tests compare edges exactly
    // and a running sum would round differently.
    for (size_t i = 0; i <= counts.size(); ++i) edges.push_back(min + double(i) * size);
    return std::make_pair(edges, counts);
}

// What the converters must produce. The time lists run parallel to the point lists: scalar_time[i]
// belongs to points.scalars[i], and likewise for histograms.
struct Expected {
    HistoryPoints points;
    std::vector<std::string> scalar_names, histogram_names;
    // Kept besides wall_time_ms because the TSV form prints seconds from the unrounded value.
    std::vector<std::optional<double>> scalar_time, histogram_time;  // raw _timestamp per point
};

// Builds the expected result from the JSON dump beside each Parquet fixture. Points come out by
// part, then column, then row, and since the tests compare by index this nesting is itself the
// order the converters must keep.
Expected expected_points() {
    Expected e;
    std::set<std::string> sn, hn;
    for (const auto& part : kParts) {
        json r = load(testing::history_fixture(part + ".json"));
        std::vector<std::pair<std::string, std::string>> types;
        bool has_step = false;
        for (const auto& t : r["types"]) {
            types.emplace_back(t[0].get<std::string>(), t[1].get<std::string>());
            has_step |= types.back().first == "_step";
        }
        // Without steps the whole part is left out, its metric names included.
        if (!has_step) continue;
        for (const auto& [name, type] : types) {
            if (name == "_step" || name == "_timestamp" || name == "_runtime") continue;
            // A struct column counts as a histogram only if its type text names packedBins; a
            // plain struct fails both tests below and is skipped.
            bool hist = type.rfind("STRUCT(", 0) == 0 && type.find("packedBins") != std::string::npos;
            if (!hist && !numeric_type(type)) continue;
            (hist ? hn : sn).insert(name);
            // The name is recorded by now, so a column whose cells are all null still counts as a
            // metric.
            for (const json& row : r["rows"]) {
                const json& step = row["_step"];
                const json& cell = row[name];
                // A null cell, a null step or a negative step gives no point and leaves max_step
                // alone.
                if (cell.is_null() || step.is_null() || step.get<std::int64_t>() < 0) continue;
                std::int64_t s = step.get<std::int64_t>();
                // Raised before packed() looks at the cell, so a histogram cell that yields no
                // point still counts towards the highest step.
                e.points.max_step = std::max(e.points.max_step, s);
                std::optional<double> ts;
                if (!row["_timestamp"].is_null()) ts = number(row["_timestamp"], "DOUBLE");
                // A missing or NaN timestamp becomes 0. Others are rounded to the nearest
                // millisecond, so 0.0006 seconds gives 1.
                std::int64_t wall = ts && !std::isnan(*ts) ? std::int64_t(std::round(*ts * 1000)) : 0;
                if (!hist) {
                    e.points.scalars.push_back({kRun, name, std::uint64_t(s), number(cell, type), wall});
                    e.scalar_time.push_back(ts);
                } else if (auto h = packed(cell)) {
                    e.points.histograms.push_back({kRun, name, std::uint64_t(s), h->first, h->second, wall});
                    e.histogram_time.push_back(ts);
                }
            }
        }
    }
    // The sets drop names repeated across parts and sort the rest, which is the order expected of
    // the converters' name lists.
    e.scalar_names.assign(sn.begin(), sn.end());
    e.histogram_names.assign(hn.begin(), hn.end());
    return e;
}

// Comparing bytes tells 0.0 from -0.0, which == would not. NaNs match whatever their payload bits.
bool same_double(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0 || (std::isnan(a) && std::isnan(b)); }

TEST(HistoryOracle, PointListsMatchDuckDB) {
    Expected e = expected_points();
    // These floors keep the test from passing on fixtures that yield next to nothing.
    ASSERT_GT(e.points.scalars.size(), 1000u);
    ASSERT_GT(e.points.histograms.size(), 50u);
    auto got = read_history_points(kRun, part_paths());
    ASSERT_TRUE(got.ok()) << got.error().display();
    EXPECT_EQ(got->max_step, e.points.max_step);
    EXPECT_EQ(got->scalar_rows, e.points.scalars.size());
    EXPECT_EQ(got->histogram_rows, e.points.histograms.size());
    // Must stop the test on a mismatch, because the loop indexes both lists with one counter.
    ASSERT_EQ(got->scalars.size(), e.points.scalars.size());
    for (size_t i = 0; i < got->scalars.size(); ++i) {
        const auto &g = got->scalars[i], &w = e.points.scalars[i];
        ASSERT_TRUE(g.run_id == w.run_id && g.metric == w.metric && g.step == w.step && same_double(g.value, w.value) &&
                    g.wall_time_ms == w.wall_time_ms)
            << "scalar " << i << ": " << g.metric << " step " << g.step << " value " << g.value << " vs " << w.metric
            << " " << w.step << " " << w.value << " wall " << g.wall_time_ms << " vs " << w.wall_time_ms;
    }
    ASSERT_EQ(got->histograms.size(), e.points.histograms.size());
    for (size_t i = 0; i < got->histograms.size(); ++i) {
        const auto &g = got->histograms[i], &w = e.points.histograms[i];
        // Edges are compared without a tolerance, so the converter has to round just as packed()
        // does.
        EXPECT_TRUE(g.metric == w.metric && g.step == w.step && g.bin_edges == w.bin_edges && g.counts == w.counts &&
                    g.wall_time_ms == w.wall_time_ms)
            << "histogram " << i;
    }
}

// Undoes TSV escaping: backslash with t, n or r gives the control character, and before another
// character it is simply dropped. A lone backslash at the end is kept.
std::string unescape(std::string_view f) {
    std::string out;
    for (size_t i = 0; i < f.size(); ++i) {
        if (f[i] != '\\' || i + 1 == f.size()) { out.push_back(f[i]); continue; }
        char c = f[++i];
        out.push_back(c == 't' ? '\t' : c == 'n' ? '\n' : c == 'r' ? '\r' : c);
    }
    return out;
}

// Splits at raw tabs, which is sound because a tab inside a value is written as backslash and t.
// Empty fields are kept: two tabs in a row give an empty string between them.
std::vector<std::string> fields(std::string_view line) {
    std::vector<std::string> out;
    size_t start = 0;
    // Runs one past the end so that the last field, which has no tab after it, is emitted too.
    for (size_t i = 0; i <= line.size(); ++i)
        if (i == line.size() || line[i] == '\t') { out.emplace_back(line.substr(start, i - start)); start = i + 1; }
    return out;
}

// Seconds with three decimals, so 1700000000.25 reads "1700000000.250". Missing, NaN and infinite
// times all read "0.000".
std::string ref_time(const std::optional<double>& t) {
    if (!t || !std::isfinite(*t)) return "0.000";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.3f", *t);
    return buf;
}

// Shortest plain decimal that reads back to the same double.
std::string ref_edge(double v) {
    char buf[512];
    // Tries ever more decimals and stops at the first text that parses back to v: 3 stops at "3",
    // 0.5 at "0.5". No exponent is ever printed.
    for (int p = 0; p < 400; ++p) {
        std::snprintf(buf, sizeof buf, "%.*f", p, v);
        if (std::strtod(buf, nullptr) == v) return buf;
    }
    return buf;
}

// Gives the text of a list column, such as "[0,0.5,1]" without spaces, or "[]" when empty.
template <class T>
std::string join_list(const std::vector<T>& xs, std::string (*f)(T)) {
    std::string s = "[";
    for (size_t i = 0; i < xs.size(); ++i) s += (i ? "," : "") + f(xs[i]);
    return s + "]";
}
std::string count_text(std::uint64_t n) { return std::to_string(n); }

// Checks each TSV line field by field against the expected points, undoing the escaping first.
TEST(HistoryOracle, TsvMatchesDuckDB) {
    Expected e = expected_points();
    auto got = convert_history_to_tsv(kRun, part_paths());
    ASSERT_TRUE(got.ok()) << got.error().display();
    EXPECT_EQ(got->scalar_metrics, e.scalar_names);
    EXPECT_EQ(got->histogram_metrics, e.histogram_names);
    EXPECT_EQ(got->scalar_rows, e.points.scalars.size());
    EXPECT_EQ(got->max_step, e.points.max_step);

    // A limit of one line makes each piece a single row with its line feed still on it.
    auto lines = split_text_by_lines(got->scalar_tsv, 1);
    ASSERT_EQ(lines.size(), e.points.scalars.size());
    std::set<std::string> names_back;
    for (size_t i = 0; i < lines.size(); ++i) {
        const ScalarPoint& w = e.points.scalars[i];
        // Checked before the last character is cut off as the line feed.
        ASSERT_EQ(lines[i].back(), '\n');
        auto f = fields(lines[i].substr(0, lines[i].size() - 1));
        ASSERT_EQ(f.size(), 5u) << lines[i];
        EXPECT_EQ(unescape(f[0]), kRun);
        EXPECT_EQ(unescape(f[1]), w.metric);
        names_back.insert(unescape(f[1]));
        EXPECT_EQ(f[2], std::to_string(w.step));
        ASSERT_EQ(testing::value_text_fault(f[3], w.value), "") << w.metric << " " << w.value << " " << f[3];
        ASSERT_EQ(f[4], ref_time(e.scalar_time[i])) << i;
    }
    // Names with a tab, a line feed, a backslash and non-ASCII letters come
    // back byte for byte.
    EXPECT_EQ(std::vector<std::string>(names_back.begin(), names_back.end()), e.scalar_names);

    auto hlines = split_text_by_lines(got->histogram_tsv, 1);
    ASSERT_EQ(hlines.size(), e.points.histograms.size());
    for (size_t i = 0; i < hlines.size(); ++i) {
        const HistogramPoint& w = e.points.histograms[i];
        auto f = fields(hlines[i].substr(0, hlines[i].size() - 1));
        // The fields are run id, metric, step, edges, counts and time.
        ASSERT_EQ(f.size(), 6u);
        EXPECT_EQ(unescape(f[1]), w.metric);
        EXPECT_EQ(f[2], std::to_string(w.step));
        EXPECT_EQ(f[3], join_list<double>(w.bin_edges, &ref_edge));
        EXPECT_EQ(f[4], join_list<std::uint64_t>(w.counts, &count_text));
        EXPECT_EQ(f[5], ref_time(e.histogram_time[i]));
    }
}

std::string oracle_dir() { return testing::source_dir() + "/tests/oracle"; }

// Runs the Node script in the given mode and returns the JSON it prints. The output file is named
// by process id alone, so calls within one process must follow one another.
json duckdb(const std::string& mode, const fs::path& file) {
    fs::path out = fs::temp_directory_path() / ("velmora-duck-" + std::to_string(::getpid()) + ".json");
    // The script is started from its own folder, where its node_modules lie, so `file` should be
    // an absolute path.
    std::string cmd = "cd '" + oracle_dir() + "' && node make_history_fixtures.mjs " + mode + " '" + file.string() +
                      "' > '" + out.string() + "'";
    // An ASSERT would not compile here, as it returns without a value. After a failed command,
    // output that is not JSON makes the parse below throw.
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    json j = json::parse(testing::read_file(out));
    fs::remove(out);
    return j;
}

TEST(HistoryOracle, ParquetTablesReadBackInDuckDB) {
    // Needs the DuckDB package for Node; without it the test is skipped, not failed.
    if (!fs::exists(oracle_dir() + "/node_modules/@duckdb/node-api")) GTEST_SKIP() << "oracle not installed";
    Expected e = expected_points();
    auto got = convert_history_to_parquet(kRun, part_paths());
    ASSERT_TRUE(got.ok()) << got.error().display();
    EXPECT_EQ(got->scalar_rows, e.points.scalars.size());
    EXPECT_EQ(got->histogram_rows, e.points.histograms.size());
    EXPECT_EQ(got->max_step, e.points.max_step);
    // Both tables are dereferenced below, so a missing one has to end the test here.
    ASSERT_TRUE(got->scalar_parquet && got->histogram_parquet);

    fs::path dir = fs::temp_directory_path() / ("velmora-tables-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // Copies a table into a named file that the Node process can open, and checks that the size
    // the TempFile reports matches the bytes read back.
    auto save = [&](const std::string& name, const TempFile& file) {
        const std::string bytes = testing::read_file(file.reopen_path());
        EXPECT_EQ(bytes.size(), file.size());
        fs::path p = dir / name;
        FILE* f = std::fopen(p.c_str(), "wb");
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
        return p;
    };
    fs::path sp = save("scalars.parquet", *got->scalar_parquet);
    fs::path hp = save("histograms.parquet", *got->histogram_parquet);

    json s = duckdb("--dump", sp);
    // Comparing the dumped text fixes the column order as well as the names and types.
    EXPECT_EQ(s["types"].dump(),
              R"([["run_id","VARCHAR"],["metric","VARCHAR"],["step","UBIGINT"],["value","DOUBLE"],["wall_time_ms","BIGINT"]])");
    ASSERT_EQ(s["rows"].size(), e.points.scalars.size());
    for (size_t i = 0; i < e.points.scalars.size(); ++i) {
        const json& row = s["rows"][i];
        const ScalarPoint& w = e.points.scalars[i];
        ASSERT_EQ(row["run_id"], kRun);
        ASSERT_EQ(row["metric"], w.metric);
        ASSERT_EQ(row["step"].get<std::uint64_t>(), w.step);
        // NaN and infinities arrive as strings in the dump, so the cell goes through number()
        // first.
        ASSERT_TRUE(same_double(number(row["value"], "DOUBLE"), w.value)) << i;
        ASSERT_EQ(row["wall_time_ms"].get<std::int64_t>(), w.wall_time_ms);
    }
    json h = duckdb("--dump", hp);
    EXPECT_EQ(h["types"].dump(),
              R"([["run_id","VARCHAR"],["metric","VARCHAR"],["step","UBIGINT"],["bin_edges","DOUBLE[]"],["counts","UBIGINT[]"],["wall_time_ms","BIGINT"]])");
    ASSERT_EQ(h["rows"].size(), e.points.histograms.size());
    for (size_t i = 0; i < e.points.histograms.size(); ++i) {
        const json& row = h["rows"][i];
        const HistogramPoint& w = e.points.histograms[i];
        ASSERT_EQ(row["metric"], w.metric);
        ASSERT_EQ(row["bin_edges"].get<std::vector<double>>(), w.bin_edges);
        ASSERT_EQ(row["counts"].get<std::vector<std::uint64_t>>(), w.counts);
    }
    for (const fs::path& p : {sp, hp}) {
        // Written without a codec.
        EXPECT_EQ(duckdb("--codecs", p), json::parse(R"(["UNCOMPRESSED"])")) << p;
        // Nullability does not show in the column types above, so it is read from the raw Parquet
        // schema as pairs of name and repetition.
        json schema = duckdb("--schema", p);
        for (const json& col : schema) {
            std::string name = col[0], rep = col[1].is_null() ? "" : col[1].get<std::string>();
            // Lists nest three levels: a required column, a repeated "list" and an optional
            // "item". The root, "schema", is exempt from the check.
            if (name == "item") {
                EXPECT_EQ(rep, "OPTIONAL");
            } else if (name == "list") {
                EXPECT_EQ(rep, "REPEATED");
            } else if (name != "schema") {
                EXPECT_EQ(rep, "REQUIRED") << name;
            }
        }
    }
    fs::remove_all(dir);
}

// The streamed pieces and the direct method's insert bodies are the very
// bytes of the converted text (batch ids are computed over them), whatever
// the cut.
TEST(HistoryOracle, PiecesAndDirectBodiesAreTheConvertedText) {
    // The reference for the rest of the test: pieces and bodies are both measured against this
    // text.
    auto whole = convert_history_to_tsv(kRun, part_paths());
    ASSERT_TRUE(whole.ok()) << whole.error().display();
    ASSERT_FALSE(whole->scalar_tsv.empty() || whole->histogram_tsv.empty());

    std::string field;
    // The streaming call takes the run id as a finished TSV field, while the call above takes it
    // raw and escapes it.
    append_tsv_escaped(field, kRun);
    std::string texts[2];
    std::size_t pieces = 0;
    HistoryPieceSink gather = [&](HistoryTable table, std::string_view lines) {
        ++pieces;
        ASSERT_FALSE(lines.empty());
        ASSERT_EQ(lines.back(), '\n');
        // A piece may pass the size limit only when it is a single line, that is, when its first
        // line feed is also its last character.
        ASSERT_TRUE(lines.size() <= kHistoryPieceBytes || lines.find('\n') == lines.size() - 1);
        texts[table == HistoryTable::Scalars ? 0 : 1].append(lines);
    };
    auto summary = stream_history_tsv(field, part_paths(), gather);
    ASSERT_TRUE(summary.ok()) << summary.error().display();
    EXPECT_EQ(texts[0], whole->scalar_tsv);
    EXPECT_EQ(texts[1], whole->histogram_tsv);
    EXPECT_EQ(summary->scalar_rows, whole->scalar_rows);
    EXPECT_EQ(summary->max_step, whole->max_step);
    EXPECT_EQ(summary->scalar_metrics, whole->scalar_metrics);
    EXPECT_EQ(summary->histogram_metrics, whole->histogram_metrics);
    // Both tables have text and no piece mixes them, so there are at least two.
    EXPECT_GE(pieces, 2u);

    const std::string key = "sk\\key 1";  // written as it is, like replace_tsv_run_id does
    // Each body is a cut of the replaced text, with that cut's batch id and
    // line count.
    auto cut = [&](const std::string& text, std::size_t lines, std::string_view table) {
        std::vector<std::string> out;
        // The id is replaced before cutting, because batch ids are computed over the bytes with
        // the key in them. The pieces are views into this string, so it has to outlive the loop.
        const std::string replaced = replace_tsv_run_id(text, key);
        for (std::string_view piece : split_text_by_lines(replaced, lines)) {
            out.emplace_back(piece);
            out.push_back(clickhouse_batch_id(kDirectTsvTag, table, piece));
            out.push_back(std::to_string(std::count(piece.begin(), piece.end(), '\n')));
        }
        return out;
    };
    // Lays out each body as text, batch id and line count, the same three entries that cut()
    // makes, so the two lists compare directly.
    auto flat = [](const std::vector<DirectBody>& bodies) {
        std::vector<std::string> out;
        for (const DirectBody& b : bodies) {
            // What the insert streams: the body's file from its start.
            std::string text;
            int fd = *b.text.open_reader();
            if (fd >= 0) {
                char buf[65536];
                // One read may return less than the whole file, so it repeats until the end or an
                // error.
                for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, std::size_t(n));
                ::close(fd);
            }
            out.push_back(text);
            out.push_back(b.batch_id);
            out.push_back(std::to_string(b.lines));
        }
        return out;
    };
    // One line per body is the finest cut; seven can leave a short last body, as 20 lines give 7,
    // 7 and 6.
    for (std::size_t lines : {std::size_t(1), std::size_t(7), std::size_t(5000000)}) {
        auto bodies = convert_history_for_direct(key, part_paths(), lines, true, true);
        ASSERT_TRUE(bodies.ok()) << bodies.error().display();
        EXPECT_EQ(flat(bodies->scalars), cut(whole->scalar_tsv, lines, kDatapointsTable)) << lines;
        EXPECT_EQ(flat(bodies->histograms), cut(whole->histogram_tsv, lines, kHistogramsTable)) << lines;
        EXPECT_EQ(bodies->summary.scalar_rows, whole->scalar_rows);
    }
    // The two flags choose scalars and histograms in that order. Leaving scalars out must not move
    // the cuts or batch ids of the histograms.
    auto histograms_only = convert_history_for_direct(key, part_paths(), 7, false, true);
    ASSERT_TRUE(histograms_only.ok());
    EXPECT_TRUE(histograms_only->scalars.empty());
    EXPECT_EQ(flat(histograms_only->histograms), cut(whole->histogram_tsv, 7, kHistogramsTable));
    // The highest step still covers the whole history, though no scalar bodies were made.
    EXPECT_EQ(histograms_only->summary.max_step, whole->max_step);
}

// A negative count is an error in all three forms, with the same message, not a skipped cell or a
// zero.
TEST(HistoryOracle, NegativeCountFailsEveryForm) {
    const auto files = testing::history_parts({testing::history_fixture("negative_count.parquet")});
    const std::string want = "Histogram column bad hist contained a negative count";
    auto a = read_history_points("r", files);
    auto b = convert_history_to_parquet("r", files);
    auto c = convert_history_to_tsv("r", files);
    // Each result must have failed before its error is read below.
    ASSERT_FALSE(a.ok() || b.ok() || c.ok());
    EXPECT_EQ(a.error().display(), want);
    EXPECT_EQ(b.error().display(), want);
    EXPECT_EQ(c.error().display(), want);
}

TEST(HistoryOracle, EmptyAndUnreadableParts) {
    // No parts at all is a success: no tables are made and the highest step stays 0.
    auto none = convert_history_to_parquet("r", {});
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->scalar_parquet || none->histogram_parquet);
    EXPECT_EQ(none->max_step, 0);
    // A history whose only part has no _step also succeeds, with no points.
    auto only_no_step = read_history_points("r", testing::history_parts({testing::history_fixture("history_4.parquet")}));
    ASSERT_TRUE(only_no_step.ok());
    EXPECT_TRUE(only_no_step->scalars.empty());

    fs::path missing = "/nonexistent/velmora/h.parquet";
    auto m = convert_history_to_tsv("r", testing::history_parts({missing}));
    ASSERT_FALSE(m.ok());
    // A part that can't be opened is reported with its path and the system's reason.
    EXPECT_EQ(m.error().display(), "Failed to open /nonexistent/velmora/h.parquet: No such file or directory (os error 2)");
    fs::path junk = fs::temp_directory_path() / ("velmora-junk-" + std::to_string(::getpid()) + ".parquet");
    { FILE* f = std::fopen(junk.c_str(), "wb"); std::fputs("not parquet at all", f); std::fclose(f); }
    auto j = read_history_points("r", testing::history_parts({junk}));
    // Removed before the checks, so a failing assertion leaves no file behind.
    fs::remove(junk);
    ASSERT_FALSE(j.ok());
    // Searching backwards from position 0 matches only at the start, so this fixes the prefix and
    // leaves the parser's own reason open.
    EXPECT_EQ(j.error().display().rfind("Failed to read parquet " + junk.string() + ": ", 0), 0u);
}

}  // namespace
}  // namespace velmora
