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

TryWriteResult ConnWriter::try_write(std::string_view bytes) {
  std::unique_lock lock(mu_, std::try_to_lock);
  if (!lock.owns_lock()) return TryWriteResult::kWouldBlock;
  if (broken_) return TryWriteResult::kBroken;
  if (!held_.empty()) return TryWriteResult::kWouldBlock;
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(stream_.fd(), bytes.data() + done, bytes.size() - done,
                       MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    break_locked();
    return TryWriteResult::kBroken;
  }
  if (done == bytes.size()) return TryWriteResult::kWritten;
  if (done == 0) return TryWriteResult::kWouldBlock;
  held_.assign(bytes.substr(done));
  return TryWriteResult::kHeld;
}

void ConnWriter::break_locked() {
  broken_ = true;
  stream_.shutdown();
}

bool ConnWriter::write_locked(std::string_view bytes) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + write_timeout_;
  if (!held_.empty()) {
    std::string rest = std::move(held_);
    held_.clear();
    if (!send_until(rest, deadline)) return false;
  }
  return send_until(bytes, deadline);
}

bool ConnWriter::send_until(std::string_view bytes,
                            std::chrono::steady_clock::time_point deadline) {
  using Clock = std::chrono::steady_clock;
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
