#include "wire/conn_writer.h"

#include <vector>

namespace qev::wire {

ConnWriter::ConnWriter(platform::LocalStream stream, std::chrono::milliseconds write_timeout)
    : stream_(std::move(stream)), write_timeout_(write_timeout) {}

bool ConnWriter::write(std::string_view frame_bytes) {
  std::lock_guard lock(mu_);
  if (broken_) return false;
  if (write_locked(frame_bytes)) return true;
  break_locked();
  return false;
}

bool ConnWriter::write_all(std::span<const std::string_view> frames) {
  std::lock_guard lock(mu_);
  if (broken_) return false;
  bool ok = true;
  if (!held_.empty()) ok = write_locked(std::string_view());
  if (ok) ok = send_all_until(frames);
  if (ok) return true;
  break_locked();
  return false;
}

bool ConnWriter::send_all_until(std::span<const std::string_view> frames) {
  using Clock = std::chrono::steady_clock;
  std::vector<std::string_view> rest;  // what is left after a slow write
  for (;;) {
    auto n = stream_.write_parts_until(frames, Clock::now() + write_timeout_);
    if (!n) return false;
    // Past the frames wholly written, to the first one left.
    size_t left = *n;
    size_t whole = 0;
    while (whole < frames.size() && left >= frames[whole].size()) left -= frames[whole++].size();
    if (whole == frames.size()) return true;
    // Time ran out: a frame that made no way in its time-out breaks the
    // writer; one that followed others which went out gets a time-out of
    // its own.
    if (whole == 0) return false;
    std::vector<std::string_view> next(frames.begin() + static_cast<ptrdiff_t>(whole),
                                       frames.end());
    next.front().remove_prefix(left);
    rest.swap(next);
    frames = rest;
  }
}

TryWriteResult ConnWriter::try_write(std::string_view bytes) {
  std::unique_lock lock(mu_, std::try_to_lock);
  if (!lock.owns_lock()) return TryWriteResult::kWouldBlock;
  if (broken_) return TryWriteResult::kBroken;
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

}  // namespace qev::wire
