// Sends standard error into a pipe for the life of the object; text() gives
// what was written, once the object has put standard error back (so the
// read ends at the end of the pipe and cannot wait). Unlike a capture into
// a file, this keeps working while file sizes are capped (FileSizeLimit).
// Holds at most a pipe's buffer (64 KiB): meant for a few lines.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace qev::testing {

class StderrPipe {
 public:
  StderrPipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    read_fd_ = fds[0];
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fds[1], STDERR_FILENO);
    ::close(fds[1]);
  }
  ~StderrPipe() {
    restore();
    if (read_fd_ >= 0) ::close(read_fd_);
  }
  StderrPipe(const StderrPipe&) = delete;
  StderrPipe& operator=(const StderrPipe&) = delete;

  // Puts standard error back and gives everything written meanwhile.
  std::string text() {
    restore();
    std::string out;
    char buf[4096];
    for (;;) {
      ssize_t n = read_fd_ < 0 ? 0 : ::read(read_fd_, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }

  int read_fd_ = -1;
  int saved_ = -1;
};

}  // namespace qev::testing
