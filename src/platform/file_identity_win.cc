/*
 * Identifies a file by its volume serial number and file index, which Windows gives out only for
 * an open handle, so even file_identity opens the file. read_identified_file takes the identity,
 * the folder check and the bytes from that one handle, so a replacement under the same name cannot
 * mix two files.
 */
#include "platform/file_identity.h"

#include "platform/owned_fd.h"
#include "platform/win_util.h"

namespace qev::platform {
namespace {

// Missing files and refused access become portable errors that callers can compare with std::errc
// as on POSIX systems; the other codes go through win::error_code.
std::error_code identity_error(DWORD code) {
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
    return std::make_error_code(std::errc::no_such_file_or_directory);
  }
  if (code == ERROR_ACCESS_DENIED) return std::make_error_code(std::errc::permission_denied);
  return win::error_code(code);
}

// Opened for reading, shared so that a writer can still replace the file.
std::expected<OwnedFd, std::error_code> open_shared(const std::filesystem::path& path) {
  // Without FILE_FLAG_BACKUP_SEMANTICS CreateFileW refuses folders. With it file_identity works on
  // a folder too, and read_identified_file gets far enough to answer is_a_directory.
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(identity_error(::GetLastError()));
  return OwnedFd(win::fd_of(h));
}

std::expected<BY_HANDLE_FILE_INFORMATION, std::error_code> info_of(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) return std::unexpected(identity_error(::GetLastError()));
  return info;
}

FileIdentity identity_of(const BY_HANDLE_FILE_INFORMATION& info) {
  // The index comes in two 32-bit halves: high 1 and low 2 make 4294967298.
  return FileIdentity{info.dwVolumeSerialNumber,
                      (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
}

}  // namespace

std::expected<FileIdentity, std::error_code> file_identity(const std::filesystem::path& path) {
  auto fd = open_shared(path);
  if (!fd) return std::unexpected(fd.error());
  auto info = info_of(win::handle_of(fd->get()));
  if (!info) return std::unexpected(info.error());
  return identity_of(*info);
}

std::expected<IdentifiedFile, std::error_code> read_identified_file(
    const std::filesystem::path& path) {
  auto fd = open_shared(path);
  if (!fd) return std::unexpected(fd.error());
  // Borrowed from fd, which has to stay alive until the last read.
  HANDLE h = win::handle_of(fd->get());
  auto info = info_of(h);
  if (!info) return std::unexpected(info.error());
  if (info->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    return std::unexpected(std::make_error_code(std::errc::is_a_directory));
  }
  IdentifiedFile out;
  out.identity = identity_of(*info);
  char buf[16384];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h, buf, sizeof buf, &n, nullptr)) {
      return std::unexpected(identity_error(::GetLastError()));
    }
    // A read that succeeds with no bytes marks the end of the file.
    if (n == 0) break;
    out.bytes.append(buf, n);
  }
  return out;
}

}  // namespace qev::platform
