/*
 * Grows large strings and advises the kernel about the pages behind buffers.
 * make_room_in_large_text() picks a capacity and reserve_large_text() allocates and advises, while
 * map_buffer_now() works alone on raw memory. Advised ranges are trimmed to whole pages, so they
 * stay inside their buffer.
 */
#include "basics/huge_pages.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>

namespace velmora {

namespace {

constexpr std::uintptr_t kHugePage = std::uintptr_t(2) << 20;

// Below this a text stays with the allocator's usual pages.
constexpr std::size_t kLargeText = std::size_t(8) << 20;

}  // namespace

void reserve_large_text(std::string& text, std::size_t capacity) {
    if (capacity <= text.capacity()) return;
    text.reserve(capacity);
    if (capacity < kLargeText) return;
    // Read after reserve(), which may move the text.
    const auto start = reinterpret_cast<std::uintptr_t>(text.data());
    // Start rounds up and end rounds down; a gap without a whole 2 MiB page leaves end <= begin.
    const std::uintptr_t begin = (start + text.size() + kHugePage - 1) & ~(kHugePage - 1);
    const std::uintptr_t end = (start + text.capacity()) & ~(kHugePage - 1);
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

void make_room_in_large_text(std::string& text, std::size_t more) {
    // Capacity is at least size, so this cannot wrap.
    if (text.capacity() - text.size() >= more) return;
    reserve_large_text(text, std::max(text.size() + more, text.capacity() * 2));
}

void map_buffer_now(void* data, std::size_t size) {
    constexpr std::uintptr_t kPage = 4096;
    const auto start = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t begin = (start + kPage - 1) & ~(kPage - 1);
    const std::uintptr_t end = (start + size) & ~(kPage - 1);
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
}

}  // namespace velmora
