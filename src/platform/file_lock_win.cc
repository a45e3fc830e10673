#include "platform/file_lock.h"

#include "platform/win_util.h"

namespace qev::platform {
namespace {

// LockFileEx on the whole file through a handle of our own (not inherited),
// so two handles in one process exclude each other as two processes do.
std::expected<OwnedFd, std::error_code> open_and_lock(const std::filesystem::path& path,
                                                     bool wait) {
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD err = ::GetLastError();
    // As on POSIX systems: a missing folder is told apart from the rest.
    if (err == ERROR_PATH_NOT_FOUND || err == ERROR_FILE_NOT_FOUND) {
      return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
    }
    return std::unexpected(win::error_code(err));
  }
  OwnedFd owned(win::fd_of(h));
  DWORD flags = LOCKFILE_EXCLUSIVE_LOCK | (wait ? 0 : LOCKFILE_FAIL_IMMEDIATELY);
  OVERLAPPED at{};
  if (!::LockFileEx(h, flags, 0, MAXDWORD, MAXDWORD, &at)) {
    DWORD err = ::GetLastError();
    if (err == ERROR_LOCK_VIOLATION || err == ERROR_IO_PENDING) {
      return std::unexpected(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    return std::unexpected(win::error_code(err));
  }
  return owned;
}

}  // namespace

std::expected<FileLock, std::error_code> FileLock::acquire(const std::filesystem::path& path) {
  auto fd = open_and_lock(path, true);
  if (!fd) return std::unexpected(fd.error());
  return FileLock(std::move(*fd));
}

std::expected<FileLock, std::error_code> FileLock::try_acquire(const std::filesystem::path& path) {
  auto fd = open_and_lock(path, false);
  if (!fd) return std::unexpected(fd.error());
  return FileLock(std::move(*fd));
}

}  // namespace qev::platform
