#pragma once
// Where a Parquet file's bytes come from: a descriptor read at offsets, or
// a buffer the decoder reads in place.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "basics/result.hpp"

namespace velmora::formats {

// Where a file's bytes come from.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    virtual uint64_t size() const = 0;
    // Reads exactly n bytes at offset; throws ParquetError when it cannot.
    virtual void read_at(uint64_t offset, size_t n, uint8_t* out) const = 0;
    // The n bytes at offset in place, valid while the source lives, when the
    // source holds them in memory (a buffer); null when they
    // must be read with read_at. Throws ParquetError when the range lies
    // outside the source.
    virtual const uint8_t* view(uint64_t offset, size_t n) const {
        (void)offset;
        (void)n;
        return nullptr;
    }
};

// A source over a descriptor the caller opened (a regular file); it owns the
// descriptor from the call on, also when it fails.
Result<std::shared_ptr<ByteSource>> file_source(int fd);
std::shared_ptr<ByteSource> memory_source(std::vector<uint8_t> bytes);

}  // namespace velmora::formats
