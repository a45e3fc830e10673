/*
 * Puts a pipe's writing end in place of descriptor 2 and keeps a duplicate of the old one, which
 * end_capture puts back. The reader sees the end only once every copy of the writing end is
 * closed, so start closes its spare copy at once.
 */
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
  // The duplicate gets a number of 3 or more, so it cannot land on a standard descriptor that
  // happens to be closed.
  const int saved = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  std::fflush(stderr);
  if (saved < 0 || ::dup2(fds[1], STDERR_FILENO) < 0) {
    // The text is taken before the close calls, which may change errno.
    std::string err = std::strerror(errno);
    ::close(fds[0]);
    ::close(fds[1]);
    if (saved >= 0) ::close(saved);
    return std::unexpected(err);
  }
  ::close(fds[1]);
  return StderrTap(fds[0], saved);
}

StderrTap::StderrTap(StderrTap&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), saved_(std::exchange(other.saved_, -1)) {}

StderrTap::~StderrTap() {
  if (fd_ >= 0) ::close(fd_);
  if (saved_ >= 0) ::close(saved_);
}

void StderrTap::end_capture() {
  if (saved_ < 0) return;
  std::fflush(stderr);
  // Replacing descriptor 2 closes this process's last hold on the pipe's
  // writing end.
  ::dup2(saved_, STDERR_FILENO);
  ::close(saved_);
  saved_ = -1;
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
