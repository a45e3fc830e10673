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

  // Points standard error back where it went before start, so that what is
  // in the pipe is the last of it: read then gives the rest and, once no
  // child process that inherited standard error holds the pipe, the end.
  // Safe while another thread reads. Once only.
  void end_capture();

 private:
  StderrTap(int fd, int saved) : fd_(fd), saved_(saved) {}
  int fd_ = -1;
  int saved_ = -1;  // standard error as it was, until end_capture
};

}  // namespace qev::platform
