/*
 * Calls write directly and repeats it only when it took part of the bytes or was interrupted
 * before taking any.
 */
#include "platform/stderr.h"

#include <unistd.h>

#include <cerrno>

namespace qev::platform {

void write_stderr(std::string_view bytes) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace qev::platform
