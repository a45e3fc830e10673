/*
 * Sends frames to one client from several threads, using a lock so that their bytes never
 * interleave. The blocking path waits until a deadline; the other sends what the socket takes at
 * once and keeps the unsent tail, which the next blocking write sends first. A failed send breaks
 * the connection for good: the stream is shut down and later writes are refused.
 */
#include "broker/conn_writer.h"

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
  // New bytes sent now would land inside the frame whose tail is still held.
  if (!held_.empty()) return TryWriteResult::kWouldBlock;
  size_t done = 0;
  while (done < bytes.size()) {
    auto n = stream_.write_now(bytes.substr(done));
    if (!n) {
      break_locked();
      return TryWriteResult::kBroken;
    }
    if (*n == 0) break;
    done += *n;
  }
  if (done == bytes.size()) return TryWriteResult::kWritten;
  if (done == 0) return TryWriteResult::kWouldBlock;
  // If 60 of 100 bytes went out, the last 40 are kept; the caller must not send this frame again.
  held_.assign(bytes.substr(done));
  return TryWriteResult::kHeld;
}

void ConnWriter::break_locked() {
  broken_ = true;
  stream_.shutdown();
}

bool ConnWriter::write_locked(std::string_view bytes) {
  using Clock = std::chrono::steady_clock;
  // One deadline covers both the held tail and the new frame.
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
  auto n = stream_.write_until(bytes, deadline);
  return n && *n == bytes.size();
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
