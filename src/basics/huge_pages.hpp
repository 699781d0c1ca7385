#pragma once
// Room for texts that grow to hundreds of megabytes or more (converted
// histories, paged query results). Every first touch of a small page costs
// a fault, in a virtual machine often a trip to the host as well, and a
// text of gigabytes covers a million of them; a huge page is one fault per
// 2 MiB. These helpers size such a text ahead and put its unused capacity
// under huge pages. Only advice: where the kernel cannot follow it nothing
// changes but the speed.

#include <cstddef>
#include <string>

namespace velmora {

// Capacity for at least `capacity` bytes in all, unused part under huge pages.
void reserve_large_text(std::string& text, std::size_t capacity);

// Room for `more` bytes after the current end: when they do not fit, the
// capacity at least doubles (through reserve_large_text).
void make_room_in_large_text(std::string& text, std::size_t more);

// Maps the whole pages of a freshly allocated buffer of `size` bytes at
// `data` in one call rather than a fault per page as they are first written:
// for buffers of a few hundred kilobytes to megabytes, filled right after,
// too small for huge pages of their own. Only advice, as above.
void map_buffer_now(void* data, std::size_t size);

}  // namespace velmora
