#include "platform/read_ready.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

namespace qev::platform {

std::error_code wait_readable(int fd) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, -1) > 0) return {};
    if (errno != EINTR) return {errno, std::system_category()};
  }
}

std::expected<std::optional<std::size_t>, std::error_code> read_now(int fd, char* buf,
                                                                   std::size_t size) {
  for (;;) {
    ssize_t n = ::read(fd, buf, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
    // A terminal master reports EIO once no process holds the slave side
    // open any more: that is the end of the output, not a failure.
    if (errno == EIO) return 0;
    return std::unexpected(std::error_code(errno, std::system_category()));
  }
}

bool read_now_waits() { return false; }

}  // namespace qev::platform
