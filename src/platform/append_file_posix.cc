/*
 * Appends to a log shared by several handles and trims a last line left unfinished. Both
 * operations take the file's exclusive flock, so the end offset or text they work from cannot be
 * changed by another handle that also takes it. Appending flushes to the device after the lock is
 * released. The descriptor is write-only, so reading back goes through a second one opened from
 * the stored path.
 */
#include "platform/append_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/owned_fd.h"

namespace qev::platform {
namespace {

std::string errno_text(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// Holds a descriptor's exclusive flock for a scope.
class ExclusiveLock {
 public:
  // Waits until the lock is free, retrying after signals. On failure fd_ becomes -1, so the
  // destructor unlocks nothing; callers must check error() before touching the file.
  explicit ExclusiveLock(int fd) : fd_(fd) {
    int rc;
    do {
      rc = ::flock(fd_, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      error_ = errno_text("lock");
      fd_ = -1;
    }
  }
  ~ExclusiveLock() {
    if (fd_ >= 0) ::flock(fd_, LOCK_UN);
  }
  ExclusiveLock(const ExclusiveLock&) = delete;
  ExclusiveLock& operator=(const ExclusiveLock&) = delete;

  // Empty when the lock is held.
  const std::string& error() const { return error_; }

 private:
  int fd_;
  std::string error_;
};

}  // namespace

std::expected<AppendFile, std::string> AppendFile::open(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(errno_text("open for append") + " (" + path.string() + ")");
  return AppendFile(fd, path);
}

AppendFile::AppendFile(AppendFile&& other) noexcept
    : fd_(other.fd_), path_(std::move(other.path_)) {
  // Leaves the source without a descriptor, so its destructor does not close the one now owned
  // here.
  other.fd_ = -1;
}

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

AppendFile::~AppendFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, std::string> AppendFile::append_synced(std::string_view bytes) {
  if (fd_ < 0) return std::unexpected(std::string("append to a closed file"));
  {
    // The inner block ends the lock before fsync, so other handles need not wait for the device.
    ExclusiveLock lock(fd_);
    if (!lock.error().empty()) return std::unexpected(lock.error());
    struct stat st;
    if (::fstat(fd_, &st) != 0) return std::unexpected(errno_text("append"));
    // Read under the lock, so this is where our bytes will start and where a failed write is cut
    // back to.
    const off_t end = st.st_size;
    bool wrote_some = false;
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        // The text is taken before ftruncate can overwrite errno.
        std::string err = errno_text("append");
        // With 100 bytes in the file and 30 of 50 written before the error, this cuts it back to
        // 100.
        if (wrote_some && ::ftruncate(fd_, end) != 0) {
          err += "; " + errno_text("cutting off the part written");
        }
        return std::unexpected(err);
      }
      wrote_some = wrote_some || n > 0;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }
  // The lock is gone by now, so a failed flush cuts nothing: the bytes stay in the file although
  // an error is returned.
  while (::fsync(fd_) != 0) {
    if (errno != EINTR) return std::unexpected(errno_text("fsync"));
  }
  return {};
}

std::expected<AppendFile::Lines, std::string> AppendFile::cut_unfinished_line() {
  if (fd_ < 0) return std::unexpected(std::string("read of a closed file"));
  ExclusiveLock lock(fd_);
  if (!lock.error().empty()) return std::unexpected(lock.error());
  int raw;
  do {
    raw = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return std::unexpected(errno_text("open") + " (" + path_.string() + ")");
  OwnedFd in(raw);
  struct stat ours;
  struct stat read_st;
  if (::fstat(fd_, &ours) != 0 || ::fstat(in.get(), &read_st) != 0) {
    return std::unexpected(errno_text("stat") + " (" + path_.string() + ")");
  }
  // Device and inode together identify a file. If the path now names another one, its text must
  // not decide where ours is cut.
  if (ours.st_dev != read_st.st_dev || ours.st_ino != read_st.st_ino) {
    return std::unexpected(path_.string() + " was replaced while it was being opened");
  }
  Lines out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text("read") + " (" + path_.string() + ")");
    }
    if (n == 0) break;
    out.text.append(buf, static_cast<size_t>(n));
  }
  // For "a\nbc" the line feed is at 1, so whole is 2 and the 2 bytes "bc" are cut. With no line
  // feed whole is 0 and the file is emptied; an empty file is left alone.
  size_t whole = out.text.rfind('\n');
  whole = whole == std::string::npos ? 0 : whole + 1;
  if (whole < out.text.size()) {
    if (::ftruncate(fd_, static_cast<off_t>(whole)) != 0) {
      return std::unexpected(errno_text("cutting off an unfinished last line") + " (" +
                             path_.string() + ")");
    }
    // Counted before the resize, which makes text match what remains in the file.
    out.cut = out.text.size() - whole;
    out.text.resize(whole);
  }
  return out;
}

}  // namespace qev::platform
