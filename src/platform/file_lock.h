// An exclusive lock on a whole file, shared by every process that takes it.
//
// The lock is flock(2) on a descriptor of our own (opened O_CLOEXEC), so two
// handles in one process exclude each other just as two processes do; fcntl
// record locks would not, being owned by the process.
#pragma once

#include <expected>
#include <filesystem>
#include <system_error>

#include "platform/owned_fd.h"

namespace qev::platform {

class FileLock {
 public:
  // Opens `path` for writing (created empty when missing, never truncated)
  // and waits, without a time-out, for the exclusive lock. A folder of the
  // path that does not exist fails with no_such_file_or_directory.
  static std::expected<FileLock, std::error_code> acquire(const std::filesystem::path& path);

  // As acquire, but fails with std::errc::resource_unavailable_try_again at
  // once when another handle holds the lock.
  static std::expected<FileLock, std::error_code> try_acquire(const std::filesystem::path& path);

  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&&) noexcept = default;

  // Closing the descriptor releases the lock.
  ~FileLock() = default;

 private:
  explicit FileLock(OwnedFd fd) : fd_(std::move(fd)) {}
  OwnedFd fd_;
};

}  // namespace qev::platform
