// The append-only log on Windows. The lock is LockFileEx on one byte far
// beyond any data the file will hold: Windows locks are mandatory, and a
// lock on the data itself would refuse the reads of other handles. Each
// append writes at the end it finds under the lock, so appends of several
// handles never overlap.
#include "platform/append_file.h"

#include "platform/owned_fd.h"
#include "platform/path_text.h"
#include "platform/win_util.h"

namespace qev::platform {
namespace {

// The two halves form the offset 0x7FFFFFFFFFFFFFFF, the largest signed 64-bit value. Locking and
// unlocking must name the same offset and length, or the unlock finds no such region.
constexpr DWORD kLockOffsetLow = 0xFFFFFFFF;
constexpr DWORD kLockOffsetHigh = 0x7FFFFFFF;

HANDLE raw(int fd) { return win::handle_of(fd); }

// The default argument is evaluated at the call, so the error code is fetched before the string
// work in here can change it.
std::string error_text(const char* what, DWORD err = ::GetLastError()) {
  return std::string(what) + ": " + win::error_code(err).message();
}

// Holds the lock for its scope and borrows fd, which must stay open until the destructor has run.
// Callers must check error() first: an empty text means the lock is held.
class ExclusiveLock {
 public:
  explicit ExclusiveLock(int fd) : fd_(fd) {
    OVERLAPPED at{};
    at.Offset = kLockOffsetLow;
    at.OffsetHigh = kLockOffsetHigh;
    // Without LOCKFILE_FAIL_IMMEDIATELY the call waits until another holder lets go.
    if (!::LockFileEx(raw(fd_), LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at)) {
      error_ = error_text("lock");
      // Keeps the destructor from unlocking a region that was never locked.
      fd_ = -1;
    }
  }
  ~ExclusiveLock() {
    if (fd_ >= 0) ::UnlockFile(raw(fd_), kLockOffsetLow, kLockOffsetHigh, 1, 0);
  }
  ExclusiveLock(const ExclusiveLock&) = delete;
  ExclusiveLock& operator=(const ExclusiveLock&) = delete;

  const std::string& error() const { return error_; }

 private:
  int fd_;
  std::string error_;
};

// Sets the end of the file through the handle, without moving its file pointer. Bytes beyond size
// are dropped.
bool set_size(int fd, std::int64_t size) {
  FILE_END_OF_FILE_INFO eof{};
  eof.EndOfFile.QuadPart = size;
  return ::SetFileInformationByHandle(raw(fd), FileEndOfFileInfo, &eof, sizeof eof) != 0;
}

// Volume serial number and file index together identify a file, so two handles can be compared
// whatever path each was opened by. A failed query counts as different.
bool same_file(HANDLE a, HANDLE b) {
  BY_HANDLE_FILE_INFORMATION x, y;
  if (!::GetFileInformationByHandle(a, &x) || !::GetFileInformationByHandle(b, &y)) return false;
  return x.dwVolumeSerialNumber == y.dwVolumeSerialNumber && x.nFileIndexHigh == y.nFileIndexHigh &&
         x.nFileIndexLow == y.nFileIndexLow;
}

}  // namespace

std::expected<AppendFile, std::string> AppendFile::open(const std::filesystem::path& path) {
  // OPEN_ALWAYS creates a missing file and keeps the content of an existing one. FILE_SHARE_DELETE
  // lets others rename or delete the file while it is open, which is why cut_unfinished_line
  // compares files before it trusts the path.
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    return std::unexpected(error_text("open for append") + " (" + path_to_utf8_lossy(path) + ")");
  }
  return AppendFile(win::fd_of(h), path);
}

AppendFile::AppendFile(AppendFile&& other) noexcept
    : fd_(other.fd_), path_(std::move(other.path_)) {
  // -1 marks the source as closed: its destructor then closes nothing and its methods return an
  // error.
  other.fd_ = -1;
}

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close_handle(fd_);
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

AppendFile::~AppendFile() {
  if (fd_ >= 0) close_handle(fd_);
}

std::expected<void, std::string> AppendFile::append_synced(std::string_view bytes) {
  if (fd_ < 0) return std::unexpected(std::string("append to a closed file"));
  {
    ExclusiveLock lock(fd_);
    if (!lock.error().empty()) return std::unexpected(lock.error());
    LARGE_INTEGER size;
    if (!::GetFileSizeEx(raw(fd_), &size)) return std::unexpected(error_text("append"));
    // The end is read under the lock, so it stays the true end for other users of this lock. It is
    // also the size to go back to if a later piece fails.
    const std::int64_t end = size.QuadPart;
    std::int64_t at = end;
    while (!bytes.empty()) {
      // The offset is passed in two 32-bit halves: at 5 GiB (0x140000000) Offset is 0x40000000 and
      // OffsetHigh is 1.
      OVERLAPPED where{};
      where.Offset = static_cast<DWORD>(at);
      where.OffsetHigh = static_cast<DWORD>(at >> 32);
      DWORD n = 0;
      // WriteFile takes a 32-bit count, so large input goes out in pieces of at most 1 GiB: 2.5
      // GiB takes writes of 1, 1 and 0.5 GiB.
      DWORD piece = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1u << 30));
      if (!::WriteFile(raw(fd_), bytes.data(), piece, &n, &where)) {
        // The text is built before set_size runs, since that call may overwrite the last error.
        std::string err = error_text("append");
        if (at > end && !set_size(fd_, end)) err += "; " + error_text("cutting off the part written");
        return std::unexpected(err);
      }
      at += n;
      bytes.remove_prefix(n);
    }
  }
  // The flush runs after the lock is released, so other handles can append meanwhile. If it fails,
  // the bytes stay in the file although the caller gets an error.
  if (!::FlushFileBuffers(raw(fd_))) return std::unexpected(error_text("flush"));
  return {};
}

std::expected<AppendFile::Lines, std::string> AppendFile::cut_unfinished_line() {
  if (fd_ < 0) return std::unexpected(std::string("read of a closed file"));
  ExclusiveLock lock(fd_);
  if (!lock.error().empty()) return std::unexpected(lock.error());
  // A fresh handle reads from offset 0, whereas the position of fd_ moves with each append. The
  // lock is held throughout, so no append can land between the read and the cut.
  HANDLE h = ::CreateFileW(path_.c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(error_text("open") + " (" + path_to_utf8_lossy(path_) + ")");
  OwnedFd in(win::fd_of(h));
  if (!same_file(raw(fd_), h)) {
    return std::unexpected(path_to_utf8_lossy(path_) + " was replaced while it was being opened");
  }
  Lines out;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h, buf, sizeof buf, &n, nullptr)) {
      return std::unexpected(error_text("read") + " (" + path_to_utf8_lossy(path_) + ")");
    }
    if (n == 0) break;
    out.text.append(buf, n);
  }
  // whole is the length up to and including the last newline. For "ab\ncd" it is 3, so 2 bytes are
  // cut and "ab\n" is returned; text without a newline is cut to nothing, and an empty file is
  // left alone.
  size_t whole = out.text.rfind('\n');
  whole = whole == std::string::npos ? 0 : whole + 1;
  if (whole < out.text.size()) {
    if (!set_size(fd_, static_cast<std::int64_t>(whole))) {
      return std::unexpected(error_text("cutting off an unfinished last line") + " (" +
                             path_to_utf8_lossy(path_) + ")");
    }
    out.cut = out.text.size() - whole;
    out.text.resize(whole);
  }
  return out;
}

}  // namespace qev::platform
