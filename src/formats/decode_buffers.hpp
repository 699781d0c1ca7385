#pragma once
// Byte buffers the Parquet reader decodes pages into, and a pool that hands
// them from one reader to the next.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "basics/huge_pages.hpp"

namespace velmora::formats {

// A reusable byte buffer that grows without zero-filling: page data is
// overwritten right away, and clearing it first costs as much as the copy.
class ScratchBuffer {
public:
    uint8_t* data() { return data_.get(); }
    const uint8_t* data() const { return data_.get(); }
    size_t size() const { return size_; }
    size_t capacity() const { return capacity_; }
    void resize(size_t n) {
        if (n > capacity_) {
            // Pages of one column differ by a few bytes: some headroom saves
            // growing again for each slightly larger one.
            size_t cap = capacity_ ? n + n / 16 : n;
            allocate(cap);
        }
        size_ = n;
    }
    // Room for n bytes; what the buffer held is lost when it has to grow.
    void reserve(size_t n) {
        if (n <= capacity_) return;
        allocate(n);
        size_ = 0;
    }

private:
    // A page buffer is written through right after it is taken: its memory
    // is mapped at once (see map_buffer_now) where it is large enough for
    // the faults to count.
    void allocate(size_t n) {
        data_.reset();
        data_.reset(new uint8_t[n]);
        capacity_ = n;
        if (n >= kMapNowBytes) map_buffer_now(data_.get(), n);
    }
    static constexpr size_t kMapNowBytes = size_t(64) << 10;

    std::unique_ptr<uint8_t[]> data_;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

// Page buffers kept between readers. A caller that reads many files one
// after another (the parts of a long history) shares one pool with each
// reader: a file then starts in memory already mapped instead of asking the
// allocator for a page buffer per column and giving it back at the end.
class DecodeBuffers {
public:
    // A buffer from the pool, or an empty one.
    ScratchBuffer take() {
        std::lock_guard lock(mu_);
        if (free_.empty()) return {};
        ScratchBuffer b = std::move(free_.back());
        free_.pop_back();
        held_ -= b.capacity();
        return b;
    }
    // Keeps `b` for a later reader, unless the pool already holds its limit.
    void give(ScratchBuffer b) {
        if (b.capacity() == 0) return;
        std::lock_guard lock(mu_);
        if (held_ + b.capacity() > kMaxHeldBytes) return;
        held_ += b.capacity();
        free_.push_back(std::move(b));
    }

private:
    static constexpr size_t kMaxHeldBytes = size_t(256) << 20;
    std::mutex mu_;
    std::vector<ScratchBuffer> free_;
    size_t held_ = 0;
};

}  // namespace velmora::formats
