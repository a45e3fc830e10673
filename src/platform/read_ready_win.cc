/*
 * Leaves all waiting to read_waiting: wait_readable reports success without looking at the
 * descriptor, and read_now_waits tells callers that the blocking happens inside read_now.
 */
#include "platform/read_ready.h"

#include "platform/handle_io.h"

namespace qev::platform {

std::error_code wait_readable(int) { return {}; }

std::expected<std::optional<std::size_t>, std::error_code> read_now(int fd, char* buf,
                                                                   std::size_t size) {
  auto n = read_waiting(fd, buf, size);
  if (!n) return std::unexpected(n.error());
  return *n;
}

bool read_now_waits() { return true; }

}  // namespace qev::platform
