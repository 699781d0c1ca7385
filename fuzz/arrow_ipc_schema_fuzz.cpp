// Feeds arbitrary bytes to the decoder of the Arrow schema a Parquet footer
// may carry (ARROW:schema): as the IPC schema message the value's base64
// holds, and as the value's text itself. Nothing may crash; the decoder
// either gives fields, gives nothing (a malformed schema is ignored), or
// refuses the schema as a bad footer; and what it gives is bounded by the
// message's size: no more fields than four bytes each, no more bytes of
// names than it has, however its tables point at each other. What it holds
// while it decodes, refused or not, stays within eight times the input and
// 64 MiB: its fields are reserved by lengths the message only claims, so the
// inputs need to be large (-max_len) to show a reservation past that.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "allocation_peak.hpp"
#include "basics/base64.hpp"
#include "formats/arrow_ipc_schema.hpp"
#include "formats/parquet_error.hpp"

using namespace velmora::formats;

namespace {

// The fields and the bytes of names below `field`, this one included.
void count_arrow_fields(const ArrowSchema& schema, const ArrowField& field, std::size_t& count,
                        std::size_t& name_bytes) {
    ++count;
    name_bytes += schema.name(field).size();
    for (std::size_t i = 0; i < field.child_count; ++i) count_arrow_fields(schema, schema.child(field, i), count, name_bytes);
}

void decode_within_bounds(std::string_view value, std::size_t size) {
    std::optional<ArrowSchema> schema;
    const velmora::fuzzing::AllocationPeak peak;
    try {
        schema = decode_arrow_schema(value);
    } catch (const ParquetError& e) {
        if (!std::string_view(e.what()).starts_with("Parquet metadata has an invalid ARROW:schema")) std::abort();
    }
    if (peak.bytes() > velmora::fuzzing::input_bound(size)) std::abort();
    if (!schema) return;
    // The message is at most `size` bytes, base64 or not; the fields kept
    // are the fields decoded.
    std::size_t count = 0, name_bytes = 0;
    for (std::size_t i = 0; i < schema->top_level; ++i) count_arrow_fields(*schema, schema->fields[i], count, name_bytes);
    if (count > size / 4 || name_bytes > size || count != schema->fields.size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view raw(reinterpret_cast<const char*>(data), size);
    decode_within_bounds(velmora::base64_encode(raw), size);
    decode_within_bounds(raw, size);
    return 0;
}
