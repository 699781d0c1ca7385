// Feeds arbitrary bytes to the Parquet reader: footer, schema, page headers,
// codecs, encodings and level assembly. Any crash, hang or sanitizer report
// is a bug; errors are the expected outcome.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "formats/parquet_reader.hpp"

using namespace velmora::formats;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto file = ParquetFile::open(memory_source(std::vector<uint8_t>(data, data + size)));
    if (!file) return 0;
    ReadOptions options;
    options.batch_size = 1000;
    auto reader = (*file)->reader(options);
    if (!reader) return 0;
    // A footer may claim any number of rows; a few batches reach every code
    // path without letting one input run for long.
    for (int i = 0; i < 64; ++i) {
        auto batch = (*reader)->next();
        if (!batch || !*batch) break;
    }
    // Again through one reused batch and page-buffer pool, twice, so the
    // second reader decodes into whatever the first left behind; the second
    // time with packed nulls and batches sized by bytes (as the history
    // conversion reads).
    options.batch_size = 333;
    options.buffers = std::make_shared<DecodeBuffers>();
    RecordBatch reused;
    for (int pass = 0; pass < 2; ++pass) {
        if (pass == 1) {
            options.packed_nulls = true;
            options.batch_bytes = 4096;
        }
        auto again = (*file)->reader(options);
        if (!again) return 0;
        for (int i = 0; i < 64; ++i) {
            auto more = (*again)->next(reused);
            if (!more || !*more) break;
        }
    }
    return 0;
}
