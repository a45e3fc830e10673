/*
 * Appends strings to a file and reports success only once every byte is written and fsync has
 * succeeded. The object owns one descriptor, with -1 for none; moving hands it over and the
 * destructor closes it.
 */
#include "platform/append_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qev::platform {
namespace {

std::string errno_text(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

}  // namespace

std::expected<AppendFile, std::string> AppendFile::open(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(errno_text("open for append") + " (" + path.string() + ")");
  return AppendFile(fd);
}

AppendFile::AppendFile(AppendFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

AppendFile::~AppendFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, std::string> AppendFile::append_synced(std::string_view bytes) {
  if (fd_ < 0) return std::unexpected(std::string("append to a closed file"));
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      // A signal interrupted the write before it took any bytes, so the same bytes are tried
      // again.
      if (errno == EINTR) continue;
      return std::unexpected(errno_text("append"));
    }
    // write may take fewer bytes than asked: if 4 of 10 go out, the loop continues with the other
    // 6.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  while (::fsync(fd_) != 0) {
    if (errno != EINTR) return std::unexpected(errno_text("fsync"));
  }
  return {};
}

}  // namespace qev::platform
