// Standard error turned into a stream the program reads itself (for a log
// file it rotates): everything written to standard error by any thread goes
// into a pipe whose reading end this object holds.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>

namespace qev::platform {

class StderrTap {
 public:
  // Points standard error at the pipe. Error: the system's description.
  static std::expected<StderrTap, std::string> start();
  StderrTap(StderrTap&& other) noexcept;
  StderrTap& operator=(StderrTap&&) = delete;
  StderrTap(const StderrTap&) = delete;
  ~StderrTap();

  // What was written since, at most buf.size() bytes; waits for some. 0 at
  // the end (standard error closed everywhere); an error text on failure.
  std::expected<std::size_t, std::string> read(std::span<char> buf);

 private:
  explicit StderrTap(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace qev::platform
