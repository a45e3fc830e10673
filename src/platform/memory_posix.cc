#include "platform/memory.h"

#include <algorithm>
#include <climits>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace qev::platform {

void keep_freed_memory(std::size_t bytes) {
#if defined(__GLIBC__)
  const int kept = static_cast<int>(bytes > INT_MAX ? INT_MAX : bytes);
  // Fixing the trim threshold also ends glibc's own raising of the mapping
  // threshold, which would then stay at 128 KiB: every larger buffer (a
  // client's 1 MiB send is a 1.4 MB frame, copied and decoded) would be a
  // mapping of its own, faulted in page by page and unmapped when freed,
  // which costs many times the work done on it. So both are fixed. glibc
  // takes no mapping threshold above 32 MiB.
  ::mallopt(M_TRIM_THRESHOLD, kept);
  ::mallopt(M_MMAP_THRESHOLD, std::min(kept, 32 << 20));
#else
  (void)bytes;
#endif
}

std::optional<std::size_t> heap_in_use() {
#if defined(__GLIBC__)
  // Summed over every arena, mapped blocks included.
  struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
#else
  return std::nullopt;
#endif
}

}  // namespace qev::platform
