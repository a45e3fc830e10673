// An in-memory bi-directional byte pipe: two ends, each of which reads what
// the other writes, through a buffer of kPipeBuffer bytes in each direction.
// A writer waits while its buffer is full (back-pressure); a reader waits
// while it is empty. Dropping or shutting a write half ends the other side's
// reads; writing after the read half is gone fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "net/runtime.h"

namespace qev::net {

inline constexpr std::size_t kPipeBuffer = 65536;

namespace detail {
struct PipeChannel;
}

class PipeReadHalf {
 public:
  PipeReadHalf() = default;
  explicit PipeReadHalf(std::shared_ptr<detail::PipeChannel> ch) : ch_(std::move(ch)) {}
  PipeReadHalf(PipeReadHalf&&) = default;
  PipeReadHalf& operator=(PipeReadHalf&& o) noexcept;
  ~PipeReadHalf();

  // Up to `max` bytes (at least one), or an empty vector at the end.
  // Error text "cancelled" when the wait was cancelled.
  Task<std::expected<std::vector<std::uint8_t>, std::string>> read_some(std::size_t max = kPipeBuffer);
  // Fills `out` whole; an end before that is an error.
  Task<std::expected<void, std::string>> read_exact(std::span<std::uint8_t> out);

 private:
  void release();
  std::shared_ptr<detail::PipeChannel> ch_;
};

class PipeWriteHalf {
 public:
  PipeWriteHalf() = default;
  explicit PipeWriteHalf(std::shared_ptr<detail::PipeChannel> ch) : ch_(std::move(ch)) {}
  PipeWriteHalf(PipeWriteHalf&&) = default;
  PipeWriteHalf& operator=(PipeWriteHalf&& o) noexcept;
  ~PipeWriteHalf();

  // Writes all of `data`, waiting for room as needed.
  Task<std::expected<void, std::string>> write_all(std::span<const std::uint8_t> data);
  // Ends the stream: the reader sees the end once it has read what is buffered.
  void shutdown();

 private:
  std::shared_ptr<detail::PipeChannel> ch_;
};

struct PipeEnd {
  PipeReadHalf read;
  PipeWriteHalf write;
};

// Two connected ends: what a.write writes, b.read reads, and the other way.
std::pair<PipeEnd, PipeEnd> make_pipe();

}  // namespace qev::net
