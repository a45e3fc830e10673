#include "platform/memory.h"

#include <climits>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace qev::platform {

void keep_freed_memory(std::size_t bytes) {
#if defined(__GLIBC__)
  // Fixing the trim threshold also ends glibc's own adjustment of it.
  ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(bytes > INT_MAX ? INT_MAX : bytes));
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
