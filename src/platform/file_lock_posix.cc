/*
 * Opens the lock file and takes flock on it, waiting or not as acquire and try_acquire ask. The
 * locked descriptor moves from open_and_lock into the FileLock, and the lock is held while that
 * object keeps it open.
 */
#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

namespace qev::platform {
namespace {

std::expected<OwnedFd, std::error_code> open_and_lock(const std::filesystem::path& path,
                                                     int how) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  OwnedFd owned(fd);
  int rc;
  do {
    // A signal can interrupt the wait for the lock; waiting then starts again on the same
    // descriptor.
    rc = ::flock(owned.get(), how);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // EAGAIN is the value behind resource_unavailable_try_again, so a held lock compares equal to
    // it even where EWOULDBLOCK is a different number.
    int err = errno == EWOULDBLOCK ? EAGAIN : errno;
    return std::unexpected(std::error_code(err, std::generic_category()));
  }
  return owned;
}

}  // namespace

std::expected<FileLock, std::error_code> FileLock::acquire(const std::filesystem::path& path) {
  auto fd = open_and_lock(path, LOCK_EX);
  if (!fd) return std::unexpected(fd.error());
  return FileLock(std::move(*fd));
}

std::expected<FileLock, std::error_code> FileLock::try_acquire(const std::filesystem::path& path) {
  auto fd = open_and_lock(path, LOCK_EX | LOCK_NB);
  if (!fd) return std::unexpected(fd.error());
  return FileLock(std::move(*fd));
}

}  // namespace qev::platform
