#include "platform/stderr_tap.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

namespace qev::platform {

std::expected<StderrTap, std::string> StderrTap::start() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(std::string(std::strerror(errno)));
  std::fflush(stderr);
  if (::dup2(fds[1], STDERR_FILENO) < 0) {
    std::string err = std::strerror(errno);
    ::close(fds[0]);
    ::close(fds[1]);
    return std::unexpected(err);
  }
  ::close(fds[1]);
  return StderrTap(fds[0]);
}

StderrTap::StderrTap(StderrTap&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

StderrTap::~StderrTap() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<std::size_t, std::string> StderrTap::read(std::span<char> buf) {
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    return std::unexpected(std::string(std::strerror(errno)));
  }
}

}  // namespace qev::platform
