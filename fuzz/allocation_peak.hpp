#pragma once
// The most a piece of work held on the heap, counted at every allocation and
// release (the bytes asked for, not what the allocator rounds them to), so a
// harness can hold an input's cost against its size: a reservation by a
// length the input only claims shows, even when nothing writes to it.
//
// Counted through the address sanitizer's allocation hooks, which every fuzz
// build and the sanitizer build of the suite have; elsewhere nothing is
// counted and `counted()` says so.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>

#if defined(__SANITIZE_ADDRESS__)
#define VELMORA_FUZZ_COUNTS_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELMORA_FUZZ_COUNTS_HEAP 1
#endif
#endif

#if defined(VELMORA_FUZZ_COUNTS_HEAP)
// From the sanitizer's runtime (its header is not always installed).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                                         void (*free_hook)(const volatile void*));
extern "C" std::size_t __sanitizer_get_allocated_size(const volatile void* p);
#endif

namespace velmora::fuzzing {

namespace heap_count {
// Signed: a block allocated before counting began may be released after.
inline std::atomic<int64_t> live{0};
inline std::atomic<int64_t> peak{0};

inline void on_allocate(const volatile void*, std::size_t size) {
    const int64_t now = live.fetch_add(int64_t(size), std::memory_order_relaxed) + int64_t(size);
    int64_t seen = peak.load(std::memory_order_relaxed);
    while (now > seen && !peak.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
    }
}

#if defined(VELMORA_FUZZ_COUNTS_HEAP)
inline void on_release(const volatile void* p) {
    live.fetch_sub(int64_t(__sanitizer_get_allocated_size(p)), std::memory_order_relaxed);
}

inline bool installed() {
    static const bool done = __sanitizer_install_malloc_and_free_hooks(on_allocate, on_release) != 0;
    return done;
}
#else
inline bool installed() { return false; }
#endif
}  // namespace heap_count

// Counts from its construction.
class AllocationPeak {
public:
    AllocationPeak() : counted_(heap_count::installed()) {
        start_ = heap_count::live.load();
        heap_count::peak.store(start_);
    }

    bool counted() const { return counted_; }
    // Bytes held above the start, at the most.
    std::size_t bytes() const { return std::size_t(std::max<int64_t>(heap_count::peak.load() - start_, 0)); }

private:
    bool counted_;
    int64_t start_ = 0;
};

// What any input may cost: eight times its bytes and 64 MiB.
inline std::size_t input_bound(std::size_t size) { return 8 * size + (std::size_t(64) << 20); }

}  // namespace velmora::fuzzing
