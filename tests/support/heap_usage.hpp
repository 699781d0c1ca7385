#pragma once
// What the heap holds in live allocations, and the most it held while a
// piece of work ran, for tests that bound what the work keeps in memory.
// Counted by the allocator itself (AddressSanitizer's when it is on, the C
// library's otherwise), so that the bound does not depend on what the
// sanitizer keeps resident around the allocations.

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
// From the sanitizer's runtime (its header is not always installed).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace velmora::testing {

inline std::size_t live_heap_bytes() {
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 m = ::mallinfo2();
    return m.uordblks + m.hblkhd;
#endif
}

// Samples the live heap from its own thread until stopped; the work's
// peak is the largest sample over the one taken at the start.
class HeapPeak {
public:
    HeapPeak() : start_(live_heap_bytes()), peak_(start_) {
        thread_ = std::thread([this] {
            while (!stop_.load()) {
                sample();
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
    }
    ~HeapPeak() { stop(); }

    // Also callable from the work itself, at the moments it holds the most.
    void sample() {
        const std::size_t now = live_heap_bytes();
        std::size_t seen = peak_.load();
        while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
        }
    }

    // Bytes above the start at the highest sample.
    std::size_t stop() {
        if (thread_.joinable()) {
            stop_.store(true);
            thread_.join();
        }
        sample();
        const std::size_t peak = peak_.load();
        return peak > start_ ? peak - start_ : 0;
    }

private:
    std::size_t start_;
    std::atomic<std::size_t> peak_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace velmora::testing
