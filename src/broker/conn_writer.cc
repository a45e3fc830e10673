#include "broker/conn_writer.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace qev::broker {

ConnWriter::ConnWriter(platform::LocalStream stream, std::chrono::milliseconds write_timeout)
    : stream_(std::move(stream)), write_timeout_(write_timeout) {}

bool ConnWriter::write(std::string_view frame_bytes) {
  std::lock_guard lock(mu_);
  if (broken_) return false;
  if (write_locked(frame_bytes)) return true;
  break_locked();
  return false;
}

void ConnWriter::break_locked() {
  broken_ = true;
  stream_.shutdown();
}

bool ConnWriter::write_locked(std::string_view bytes) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + write_timeout_;
  while (!bytes.empty()) {
    ssize_t n = ::send(stream_.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{stream_.fd(), POLLOUT, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30)));
    if (r < 0 && errno != EINTR) return false;
    if (r > 0 && (p.revents & (POLLERR | POLLNVAL))) return false;
  }
  return true;
}

bool ConnWriter::broken() const {
  std::lock_guard lock(mu_);
  return broken_;
}

void ConnWriter::shutdown() {
  // Not under the lock: a writer stuck in poll is woken by the shutdown.
  stream_.shutdown();
  std::lock_guard lock(mu_);
  broken_ = true;
}

}  // namespace qev::broker
