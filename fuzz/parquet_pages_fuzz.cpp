// Reads a Parquet file twice: with pages held as decompressed, and with no
// share of memory for them, so that every page that expands more than 255
// times its bytes is decompressed as it is read instead. Where both reads
// give a batch, the batches must be the same cell for cell; either may
// fail, and the one that decompresses as it reads may go on past a page
// whose compressed data ends early or corrupt (only what it reaches is
// checked).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "formats/parquet_reader.hpp"

using namespace velmora::formats;

namespace {

bool same(const Array& a, const Array& b) {
    if (a.length != b.length || a.null_count != b.null_count || a.validity != b.validity || a.values != b.values ||
        a.offsets != b.offsets || a.children.size() != b.children.size() || a.packed != b.packed)
        return false;
    for (size_t i = 0; i < a.children.size(); ++i)
        if (!same(a.children[i], b.children[i])) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto file = ParquetFile::open(memory_source(std::vector<uint8_t>(data, data + size)));
    if (!file) return 0;
    ReadOptions held;
    held.batch_size = 777;
    ReadOptions streamed = held;
    streamed.page_share = 0;
    auto a = (*file)->reader(held);
    auto b = (*file)->reader(streamed);
    if (!a || !b) return 0;
    for (int i = 0; i < 64; ++i) {
        auto x = (*a)->next();
        auto y = (*b)->next();
        if (!x || !y || !*x || !*y) break;
        const RecordBatch& p = **x;
        const RecordBatch& q = **y;
        if (p.num_rows != q.num_rows || p.columns.size() != q.columns.size()) std::abort();
        for (size_t c = 0; c < p.columns.size(); ++c)
            if (!same(p.columns[c], q.columns[c])) std::abort();
    }
    return 0;
}
