// How the process's allocator hands memory back to the system.
#pragma once

#include <cstddef>
#include <optional>

namespace qev::platform {

// Lets the allocator keep up to `bytes` of freed memory at the top of each
// of its heaps for later allocations instead of returning it to the system
// at once. A broker moving 64 KiB chunks allocates and frees buffers of
// about that size for every frame; with the C library's default (return
// anything past 128 KiB) each frame faults the same pages in again, which
// costs more than the frame's own work. Buffers of up to `bytes` are also
// taken from the heaps rather than mapped (and unmapped) one by one. Called
// once, early, by programs that serve; a no-op where the allocator has no
// such setting.
void keep_freed_memory(std::size_t bytes);

// Bytes the allocator has handed out and not had back (freed memory it
// keeps is not counted), where it can tell; for benchmarks.
std::optional<std::size_t> heap_in_use();

}  // namespace qev::platform
