/*
 * Identifies a file by its device and inode numbers, from the path alone or together with its
 * contents. read_identified_file takes the identity, the type check and the bytes from one open
 * descriptor, so they belong to the same file even if the path is given to another one meanwhile.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file_identity.h"
#include "platform/owned_fd.h"

namespace qev::platform {
namespace {

std::error_code errno_error() { return std::error_code(errno, std::generic_category()); }

FileIdentity identity_of(const struct stat& st) {
  return FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

}  // namespace

std::expected<FileIdentity, std::error_code> file_identity(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(errno_error());
  return identity_of(st);
}

std::expected<IdentifiedFile, std::error_code> read_identified_file(
    const std::filesystem::path& path) {
  int raw;
  do {
    raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return std::unexpected(errno_error());
  OwnedFd fd(raw);
  struct stat st;
  // fstat asks about the open file; a stat of the path could already see its replacement.
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno_error());
  if (S_ISDIR(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::is_a_directory));
  IdentifiedFile out;
  out.identity = identity_of(st);
  // Only a hint that saves reallocations: the loop below reads to the end of the file, whatever
  // size was reported.
  if (S_ISREG(st.st_mode) && st.st_size > 0) out.bytes.reserve(static_cast<size_t>(st.st_size));
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_error());
    }
    if (n == 0) break;
    out.bytes.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace qev::platform
