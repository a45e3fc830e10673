// Sends standard error into a pipe for the life of the object. Unlike a
// capture into a file, this keeps working while file sizes are capped
// (FileSizeLimit), and nobody reads the pipe unless the test does, as a
// service manager or a stopped terminal may leave standard error: the test
// can fill it (full()) and read it when it chooses (read_now()). Holds at
// most a pipe's buffer (64 KiB) between reads.
//
// text() puts standard error back and gives everything written meanwhile
// (the read then ends at the end of the pipe and cannot wait). At the end
// standard error is put back and the pipe drained until the trace writer
// has caught up, so a write stuck in a full pipe gets out.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "platform/log.h"

namespace qev::testing {

class StderrPipe {
 public:
  StderrPipe() {
    int fds[2] = {-1, -1};
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    read_end_ = fds[0];
    write_end_ = fds[1];
    ::fcntl(read_end_, F_SETFL, ::fcntl(read_end_, F_GETFL) | O_NONBLOCK);
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(write_end_, STDERR_FILENO);
  }
  ~StderrPipe() {
    if (read_end_ < 0) return;
    restore();
    // A write into the pipe may be under way: read until the trace writer
    // has written everything queued so far.
    std::atomic<bool> done{false};
    std::thread drainer([&] {
      while (!done.load()) {
        if (read_now().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    (void)platform::flush_trace(std::chrono::seconds(60));
    done = true;
    drainer.join();
    ::close(read_end_);
  }
  StderrPipe(const StderrPipe&) = delete;
  StderrPipe& operator=(const StderrPipe&) = delete;

  bool valid() const { return read_end_ >= 0; }
  // Whether the pipe is full: a write into it would wait.
  bool full() const {
    pollfd p{write_end_, POLLOUT, 0};
    return ::poll(&p, 1, 0) == 0;
  }
  // Reads what the pipe holds now, without waiting; everything read so far
  // is kept in seen().
  std::string read_now() {
    std::string got;
    char buf[4096];
    ssize_t n;
    while (read_end_ >= 0 && (n = ::read(read_end_, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    seen_ += got;
    return got;
  }
  const std::string& seen() const { return seen_; }

  // Puts standard error back and gives everything written meanwhile.
  std::string text() {
    restore();
    read_now();
    return seen_;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
    ::close(write_end_);
    write_end_ = -1;
  }

  int read_end_ = -1;
  int write_end_ = -1;
  int saved_ = -1;
  std::string seen_;
};

}  // namespace qev::testing
