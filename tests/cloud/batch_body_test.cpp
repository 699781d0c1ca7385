// The bytes of /ingest/batch bodies are pinned: the service drops a batch it
// has seen by its batch id, a hash of the rows, and a reporter that resends
// a batch after a restart must produce the very same text. Any change to how
// rows are formatted, escaped or hashed has to leave these bodies as they are.

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "cloud/batch_body.hpp"
#include "cloud/batcher.hpp"
#include "cloud/ingest_replies.hpp"
#include "cloud/point_lines.hpp"
#include "cloud/run_writes.hpp"
#include "json/json_write.hpp"
#include "basics/sha256.hpp"

namespace velmora {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// A storage key that needs every kind of JSON escape but is still clean.
const std::string kKey = "sk-\"7\"\\caf\xc3\xa9\x01";

ScalarChunk chunk(std::string_view key, std::vector<std::string> names, std::vector<double> values,
                  std::uint64_t step, double time) {
    ScalarChunk c;
    c.names = std::move(names);
    c.values = std::move(values);
    c.step = step;
    c.time = time;
    auto n = count_scalar_rows(key, c.names, c.values, c.step, c.time);
    c.rows = n.rows;
    c.bytes = n.bytes;
    c.step_watermark = step;
    return c;
}

// Odd cases first (escapes, non-finite and extreme values, missing values,
// a NaN time), then 500 steps of ten ordinary metrics with varied digits.
ScalarChunks fixed_chunks(std::string_view key) {
    ScalarChunks out;
    out.push_back(chunk(key, {"loss", "acc", "lr"}, {0.25, -0.0, 1e-7}, 0, 1700000000.0625));
    out.push_back(chunk(key, {"q\"uote", "back\\slash", "caf\xc3\xa9", "ctl\x01x", "bad\xff"},
                        {kInf, -kInf, 1e20, -123456.7890125, 2.5e-324}, 7, 1700000000.5));
    out.push_back(chunk(key, {"a", "b", "c", "d"}, {std::nan(""), 1.5, std::numeric_limits<double>::max()},
                        18446744073709551615ull, std::nan("")));
    out.push_back(chunk(key, {"x/y"}, {0.0000005, 0.1}, 42, -1.0));
    out.push_back(chunk(key, {"e\xe2\x82\xac", "emoji\xf0\x9f\x98\x80"}, {1.0, 2.0}, 43, 0.0));
    std::uint64_t s = 88172645463325252ull;  // xorshift: the same digits on every machine
    std::vector<std::string> names;
    for (int i = 0; i < 10; ++i) names.push_back("train/metric_" + std::to_string(i));
    for (int step = 0; step < 500; ++step) {
        std::vector<double> v;
        for (int i = 0; i < 10; ++i) {
            s ^= s << 13;
            s ^= s >> 7;
            s ^= s << 17;
            double u = double(s >> 11) * 0x1.0p-53;
            v.push_back(i == 3 ? std::ldexp(u, int(s % 80) - 40) * (s & 1 ? -1 : 1)
                               : (u - 0.5) * std::pow(10.0, int(s % 9)));
        }
        out.push_back(chunk(key, names, v, 100 + step, 1700000100.0 + step * 0.0137));
    }
    return out;
}

HistogramRecords fixed_histograms(std::string_view key) {
    HistogramRecords out;
    auto add = [&](std::string name, std::vector<double> edges, std::vector<std::uint64_t> counts,
                   std::uint64_t step, double time) {
        HistogramRecord h;
        h.name = std::move(name);
        h.bin_edges = std::move(edges);
        h.counts = std::move(counts);
        h.step = step;
        h.time = time;
        h.bytes = histogram_line_bytes(key, h.name, step, h.bin_edges, h.counts, time);
        h.step_watermark = step;
        out.push_back(std::move(h));
    };
    add("w", {0.0, 0.5, 1.0}, {3, 4}, 3, 12.0);
    add("g\"rad", {-kInf, 1e16, 1.5e-7, std::nan(""), -0.0, 0.00001}, {0, 18446744073709551615ull, 7, 1, 2}, 9,
        1700000000.1875);
    add("skipped\tname", {1.0}, {1}, 10, 1.0);
    add("empty", {}, {}, 11, 2.0);
    return out;
}

// One writer for the whole test, as the reporter keeps one: what an earlier
// body left in its buffers must not leak into the next.
BatchBodyWriter& shared_writer() {
    static BatchBodyWriter writer;
    return writer;
}

// The body three ways: a JSON value serialised, the writer on the buffers
// and the writer on row texts. All three must be the same bytes.
std::string body_text(const std::string& run_id, const std::string& key, std::uint32_t generation,
                      const ScalarChunks& chunks, std::size_t chunk_count, const HistogramRecords& histograms,
                      std::size_t histogram_count, const std::optional<BatchCounts>& counts) {
    const std::string scalars = build_scalar_rows_tsv(key, chunks, chunk_count);
    const std::string hists = build_histogram_rows_tsv(key, histograms, histogram_count);
    const std::string from_json =
        json_compact(build_ingest_batch_body(run_id, key, generation, scalars, hists, counts));
    BatchBodyWriter& writer = shared_writer();
    writer.keep_rows(true);
    EXPECT_EQ(writer.write(run_id, key, generation, chunks, chunk_count, histograms, histogram_count, counts),
              from_json);
    EXPECT_EQ(writer.scalar_rows(), scalars);
    EXPECT_EQ(writer.histogram_rows(), hists);
    EXPECT_NE(from_json.find(writer.datapoints_batch_id()), std::string::npos);
    EXPECT_EQ(writer.histograms_batch_id().empty(), hists.empty());
    EXPECT_EQ(writer.write(run_id, key, generation, scalars, hists, counts), from_json);
    return from_json;
}

const std::string kSmallBody =
        R"j({"run_id":"be0c0001","generation":4294967295,"datapoints_tsv":"sk-\"7\"\\café\u0001\tloss\t0\t0.2500)j"
        R"j(00\t1700000000.062\n)j"
        R"j(sk-\"7\"\\café\u0001\tacc\t0\t-0.000000\t1700000000.062\n)j"
        R"j(sk-\"7\"\\café\u0001\tlr\t0\t0.0000001\t1700000000.062\n)j"
        R"j(sk-\"7\"\\café\u0001\tq\"uote\t7\tinf\t1700000000.500\n)j"
        R"j(sk-\"7\"\\café\u0001\tback\\slash\t7\t-inf\t1700000000.500\n)j"
        R"j(sk-\"7\"\\café\u0001\tcafé\t7\t100000000000000000000.000000\t1700000000.500\n)j"
        R"j(sk-\"7\"\\café\u0001\tctl\u0001x\t7\t-123456.7890125\t1700000000.500\n)j"
        R"j(sk-\"7\"\\café\u0001\tbad�\t7\t0.)j" + std::string(323, '0') + R"j(5\t1700000000.500\n)j"
        R"j(sk-\"7\"\\café\u0001\tb\t18446744073709551615\t1.500000\tNaN\n)j"
        R"j(sk-\"7\"\\café\u0001\tc\t18446744073709551615\t17976931348623157081452742373170435679807056752584499)j"
        R"j(6598917476803157260780028538760589558632766878171540458953514382464234321326889464182768467546703537)j"
        R"j(5169860499105765512820762454900903893289440758685084551339423045832369032229481658085593321233482747)j"
        R"j(97826204144723168738177180919299881250404026184124858368.000000\tNaN\n)j"
        R"j(sk-\"7\"\\café\u0001\tx/y\t42\t0.0000005\t-1.000\n)j"
        R"j(sk-\"7\"\\café\u0001\te€\t43\t1.000000\t0.000\n)j"
        R"j(sk-\"7\"\\café\u0001\temoji😀\t43\t2.000000\t0.000\n)j"
        R"j(","datapoints_batch_id":"ingest:datapoints_raw:0d51722dad64ad0d6fc656f9749d4d95c6671d1b70c89f221cc42)j"
        R"j(a19275bf379","histograms_tsv":"sk-\"7\"\\café\u0001\tw\t3\t[0.0,0.5,1.0]\t[3,4]\t12.000\n)j"
        R"j(sk-\"7\"\\café\u0001\tg\"rad\t9\t[null,1e16,1.5e-7,null,-0.0,0.00001]\t[0,18446744073709551615,7,1,2)j"
        R"j(]\t1700000000.188\n)j"
        R"j(sk-\"7\"\\café\u0001\tempty\t11\t[]\t[]\t2.000\n)j"
        R"j(","histograms_batch_id":"ingest:histograms_raw:c251c0ed710fbd5e17f42db295ab7fa31ab19139175f09c76330b)j"
        R"j(a747c4581a4","buffered_step_count":5,"scalar_row_count":1,"scalar_bytes":2,"histogram_row_count":3,")j"
        R"j(histogram_bytes":4})j"
;

TEST(BatchBody, BytesOfAFixedInputArePinned) {
    const ScalarChunks chunks = fixed_chunks(kKey);
    const HistogramRecords histograms = fixed_histograms(kKey);
    EXPECT_EQ(body_text("be0c0001", kKey, 4294967295u, chunks, 5, histograms, 4, BatchCounts{5, 1, 2, 3, 4}),
              kSmallBody);

    const std::string big = body_text("be0c0001", kKey, 3, chunks, chunks.size(), histograms, 0, std::nullopt);
    EXPECT_EQ(big.size(), 403783u);
    EXPECT_EQ(sha256_hex(big), "477d81297f87e7aa5bfea5d5fbe7c0c282ad1b6db31e47069aa2adec892dc7e9");
    EXPECT_NE(big.find(R"("datapoints_batch_id":"ingest:datapoints_raw:9b1c1c0c7d68628076ecad581a1548ed8f18e6bdae2cbcaea5636167f389a6e3"})"),
              std::string::npos);

    // A key that may not enter a line leaves both texts empty.
    EXPECT_EQ(body_text("r", "k\tx", 0, chunks, 5, histograms, 4, std::nullopt),
              R"j({"run_id":"r","generation":0,"datapoints_tsv":"","datapoints_batch_id":")j" +
                  ingest_batch_id("k\tx", "datapoints_raw", "") + R"j("})j");
    EXPECT_EQ(body_text("r", "k", 0, {}, 0, {}, 0, std::nullopt),
              R"j({"run_id":"r","generation":0,"datapoints_tsv":"","datapoints_batch_id":"ingest:datapoints_raw:7d2bfc43144af13986c1cadbefd21366afb0fb3989561fe207ad46aaa9efa8c8"})j");
    EXPECT_EQ(body_text("r", "k", 1, {}, 0, fixed_histograms("k"), 2, BatchCounts{0, 0, 0, 2, 99}),
              R"j({"run_id":"r","generation":1,"datapoints_tsv":"","datapoints_batch_id":"ingest:datapoints_raw:7d2bfc43144af13986c1cadbefd21366afb0fb3989561fe207ad46aaa9efa8c8","histograms_tsv":"k\tw\t3\t[0.0,0.5,1.0]\t[3,4]\t12.000\nk\tg\"rad\t9\t[null,1e16,1.5e-7,null,-0.0,0.00001]\t[0,18446744073709551615,7,1,2]\t1700000000.188\n","histograms_batch_id":"ingest:histograms_raw:d1d14cf1564ec51e540f20616acb010046720b9b59db4dd55b765c075f6958f5","buffered_step_count":0,"scalar_row_count":0,"scalar_bytes":0,"histogram_row_count":2,"histogram_bytes":99})j");
}

}  // namespace
}  // namespace velmora
