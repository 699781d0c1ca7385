// Feeds arbitrary bytes to the Parquet reader: footer, schema, page headers,
// codecs, encodings and level assembly. Any crash, hang or sanitizer report
// is a bug; errors are the expected outcome. Opening a file, refused or
// not, holds at most eight times its bytes, 512 bytes a schema element and
// 64 MiB: names and counts the footer only claims must not make it hold
// more, so the inputs need to be large (-max_len) to show that.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "allocation_peak.hpp"
#include "formats/parquet_error.hpp"
#include "formats/parquet_metadata.hpp"
#include "formats/parquet_reader.hpp"

using namespace velmora::formats;

namespace {

// The schema elements of the input's footer, read apart from the reader;
// none when the footer does not parse.
std::size_t schema_elements(const uint8_t* data, std::size_t size) {
    if (size < 12) return 0;
    uint32_t footer;
    std::memcpy(&footer, data + size - 8, 4);
    if (footer > size - 12) return 0;
    try {
        return parse_file_metadata(data + size - 8 - footer, footer).schema.size();
    } catch (const ParquetError&) {
        return 0;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto source = memory_source(std::vector<uint8_t>(data, data + size));
    const velmora::fuzzing::AllocationPeak peak;
    auto file = ParquetFile::open(source);
    if (peak.bytes() > velmora::fuzzing::input_bound(size) + 512 * schema_elements(data, size)) std::abort();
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
