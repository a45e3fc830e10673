// A file descriptor with a single owner: closed when the owner goes.
//
// POSIX: a file descriptor. Windows: a kernel HANDLE kept as its 32-bit
// value (HandleToLong), which the system guarantees is all of it; -1 stands
// for no handle there too (INVALID_HANDLE_VALUE).
#pragma once

#include <utility>

namespace qev::platform {

// Closes a descriptor (POSIX) or handle (Windows) held as above.
void close_handle(int fd);

class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }

  // Gives up ownership without closing.
  int release() { return std::exchange(fd_, -1); }

  // Closes the held descriptor (if any) and takes `fd` instead.
  void reset(int fd = -1) {
    if (fd_ >= 0) close_handle(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

}  // namespace qev::platform
