#include "platform/handle_io.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

namespace qev::platform {
namespace {

using Clock = std::chrono::steady_clock;

std::error_code io_error_code(int err) { return {err, std::system_category()}; }

// Blocks SIGPIPE on this thread for one write, so a reader that has gone
// gives EPIPE instead of ending the process, and swallows the signal that
// write raised.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  ~SigpipeBlock() {
    if (!was_pending_) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        struct timespec zero {};
        ::sigtimedwait(&pipe_, nullptr, &zero);
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t pipe_;
  sigset_t old_;
  bool was_pending_ = false;
};

// poll for `events` until `deadline` (none: no limit). False on time-out.
// `revents`, when given, receives what poll reported.
std::expected<bool, std::error_code> wait_for(int fd, short events,
                                              std::optional<Clock::time_point> deadline,
                                              short* revents = nullptr) {
  for (;;) {
    int timeout = -1;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
      if (left.count() <= 0) return false;
      timeout = static_cast<int>(std::min<long long>(left.count(), 1 << 30));
    }
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, timeout);
    if (r > 0) {
      if (revents != nullptr) *revents = p.revents;
      return true;
    }
    if (r < 0 && errno != EINTR) return std::unexpected(io_error_code(errno));
  }
}

}  // namespace

std::error_code set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return io_error_code(errno);
  return {};
}

std::expected<OwnedFd, std::error_code> duplicate_handle(int fd) {
  OwnedFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!copy) return std::unexpected(io_error_code(errno));
  return copy;
}

std::expected<size_t, std::error_code> write_now(int fd, std::string_view bytes) {
  if (bytes.empty()) return 0;
  for (;;) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return std::unexpected(io_error_code(errno));
  }
}

std::expected<bool, std::error_code> wait_writable(int fd,
                                                   std::optional<Clock::time_point> deadline) {
  short revents = 0;
  auto ready = wait_for(fd, POLLOUT, deadline, &revents);
  // A hang-up without room (a terminal that no process holds open any more,
  // whose input nobody will ever read) would wake every wait at once while
  // no write goes in: the other side is gone.
  if (ready && *ready && (revents & POLLOUT) == 0 && (revents & (POLLHUP | POLLERR)) != 0) {
    return std::unexpected(io_error_code(EIO));
  }
  return ready;
}

std::expected<size_t, std::error_code> read_waiting(int fd, char* buf, size_t size) {
  for (;;) {
    ssize_t n = ::read(fd, buf, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      auto ready = wait_for(fd, POLLIN, std::nullopt);
      if (!ready) return std::unexpected(ready.error());
      continue;
    }
    // A terminal master reports EIO once no process holds the slave side
    // open any more: that is the end of the output, not a failure.
    if (errno == EIO) return 0;
    return std::unexpected(io_error_code(errno));
  }
}

std::error_code write_pipe_until(int fd, std::string_view bytes, Clock::time_point deadline,
                                 size_t* written) {
  SigpipeBlock block;
  *written = 0;
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n >= 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      *written += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return io_error_code(errno);
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return io_error_code(ETIMEDOUT);
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return io_error_code(errno);
  }
  return {};
}

}  // namespace qev::platform
