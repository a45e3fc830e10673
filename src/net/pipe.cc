/*
 * Moves bytes between two tasks through bounded in-memory buffers. Each direction is one
 * PipeChannel, shared by the read half of one end and the write half of the other, with its mutex
 * guarding the buffer, the closed flags and the wait lists. A side that changes the channel wakes
 * the other under the lock, and waiters register under that lock after their check.
 */
#include "net/pipe.h"

#include <algorithm>
#include <deque>
#include <mutex>

namespace qev::net {
namespace detail {

// One direction of the pipe.
struct PipeChannel {
  std::mutex mu;
  std::deque<std::uint8_t> buf;
  bool write_closed = false;
  bool read_closed = false;
  WaitList readers;
  WaitList writers;
};

}  // namespace detail

PipeReadHalf& PipeReadHalf::operator=(PipeReadHalf&& o) noexcept {
  if (this != &o) {
    // The old channel must be closed by hand: dropping the pointer alone would leave its writer
    // waiting.
    release();
    ch_ = std::move(o.ch_);
  }
  return *this;
}

PipeReadHalf::~PipeReadHalf() { release(); }

void PipeReadHalf::release() {
  if (!ch_) return;
  std::lock_guard lock(ch_->mu);
  ch_->read_closed = true;
  // Nobody can read these bytes any more. Waiting writers are woken to find `read_closed` and
  // fail.
  ch_->buf.clear();
  ch_->writers.wake_all();
}

Task<std::expected<std::vector<std::uint8_t>, std::string>> PipeReadHalf::read_some(std::size_t max) {
  if (!ch_) co_return std::unexpected(std::string("pipe read half is empty"));
  if (max == 0) co_return std::vector<std::uint8_t>();
  for (;;) {
    std::shared_ptr<Waiter> waiter;
    {
      std::lock_guard lock(ch_->mu);
      if (!ch_->buf.empty()) {
        std::size_t n = std::min(max, ch_->buf.size());
        std::vector<std::uint8_t> out(ch_->buf.begin(), ch_->buf.begin() + n);
        ch_->buf.erase(ch_->buf.begin(), ch_->buf.begin() + n);
        ch_->writers.wake_all();
        co_return out;
      }
      // Tested after the buffer, so bytes written before the shutdown are still delivered; empty
      // now means the end.
      if (ch_->write_closed) co_return std::vector<std::uint8_t>();
      waiter = ch_->readers.add();
    }
    if (!co_await waiter->wait()) co_return std::unexpected(std::string("cancelled"));
  }
}

Task<std::expected<void, std::string>> PipeReadHalf::read_exact(std::span<std::uint8_t> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    // Asks for no more than is missing: for 8 bytes, a first chunk of 5 is followed by a request
    // for 3. An empty chunk can then mean just the end.
    auto chunk = co_await read_some(out.size() - got);
    if (!chunk) co_return std::unexpected(chunk.error());
    if (chunk->empty()) {
      co_return std::unexpected(
          std::string("pipe ended early: got ") + std::to_string(got) + " of " +
          std::to_string(out.size()) + " bytes");
    }
    std::copy(chunk->begin(), chunk->end(), out.begin() + got);
    got += chunk->size();
  }
  co_return std::expected<void, std::string>();
}

PipeWriteHalf& PipeWriteHalf::operator=(PipeWriteHalf&& o) noexcept {
  if (this != &o) {
    shutdown();
    ch_ = std::move(o.ch_);
  }
  return *this;
}

PipeWriteHalf::~PipeWriteHalf() { shutdown(); }

void PipeWriteHalf::shutdown() {
  if (!ch_) return;
  std::lock_guard lock(ch_->mu);
  ch_->write_closed = true;
  ch_->readers.wake_all();
}

Task<std::expected<void, std::string>> PipeWriteHalf::write_all(std::span<const std::uint8_t> data) {
  if (!ch_) co_return std::unexpected(std::string("pipe write half is empty"));
  std::size_t done = 0;
  while (done < data.size()) {
    std::shared_ptr<Waiter> waiter;
    {
      std::lock_guard lock(ch_->mu);
      if (ch_->write_closed) co_return std::unexpected(std::string("pipe is shut for writing"));
      if (ch_->read_closed) co_return std::unexpected(std::string("broken pipe: the reader is gone"));
      // Inserts are limited to the room left, so the buffer never exceeds kPipeBuffer and this
      // cannot wrap. Writing 70000 bytes into an empty pipe stores 65536 and waits for room for
      // the other 4464.
      std::size_t room = kPipeBuffer - ch_->buf.size();
      if (room > 0) {
        std::size_t n = std::min(room, data.size() - done);
        ch_->buf.insert(ch_->buf.end(), data.begin() + done, data.begin() + done + n);
        done += n;
        ch_->readers.wake_all();
        continue;
      }
      waiter = ch_->writers.add();
    }
    if (!co_await waiter->wait()) co_return std::unexpected(std::string("cancelled"));
  }
  co_return std::expected<void, std::string>();
}

std::pair<PipeEnd, PipeEnd> make_pipe() {
  // The channels are crossed between the ends, so each end reads from the one its peer writes to.
  auto a_to_b = std::make_shared<detail::PipeChannel>();
  auto b_to_a = std::make_shared<detail::PipeChannel>();
  PipeEnd a{PipeReadHalf(b_to_a), PipeWriteHalf(a_to_b)};
  PipeEnd b{PipeReadHalf(a_to_b), PipeWriteHalf(b_to_a)};
  return {std::move(a), std::move(b)};
}

}  // namespace qev::net
