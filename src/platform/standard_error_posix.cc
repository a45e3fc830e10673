/*
 * Loops over write because one call may take only part of the bytes; each pass drops what was
 * written.
 */
#include <unistd.h>

#include <cerrno>

#include "platform/standard_error.h"

namespace qev::platform {

bool write_standard_error(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(STDERR_FILENO, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace qev::platform
