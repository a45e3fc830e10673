// Points standard error at a pipe that nobody reads, as a service manager or
// a stopped terminal may leave it, for the life of the object. The test
// reads it when it chooses; at the end standard error is restored and the
// pipe drained until the broker's trace writer has caught up.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "platform/log.h"

namespace qev::broker::testing {

class StderrPipe {
 public:
  StderrPipe() {
    int fds[2] = {-1, -1};
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    read_end_ = fds[0];
    ::fcntl(read_end_, F_SETFL, ::fcntl(read_end_, F_GETFL) | O_NONBLOCK);
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fds[1], STDERR_FILENO);
    write_end_ = fds[1];
  }
  ~StderrPipe() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    ::close(write_end_);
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
  // is kept in text().
  std::string read_now() {
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(read_end_, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    text_ += got;
    return got;
  }
  const std::string& text() const { return text_; }

 private:
  int read_end_ = -1;
  int write_end_ = -1;
  int saved_ = -1;
  std::string text_;
};

}  // namespace qev::broker::testing
