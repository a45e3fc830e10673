/*
 * Carries out file operations with direct system calls and hands failures back as error codes. For
 * a replacement that survives a power loss, a caller writes the new file with the flush, renames
 * it into place and then calls sync_dir on the folder, because flushing a file does not cover its
 * name. Both kinds of flush pass through flush_to_device, which keeps a count for the whole
 * process.
 */
#include "platform/file_ops.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "platform/owned_fd.h"

namespace qev::platform {
namespace {

// Has to be called before anything else that may change errno.
std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

// Relaxed order is enough: the count guards no other data.
std::atomic<uint64_t> g_device_flushes{0};

// Counts the request before fsync runs, so a flush that fails is counted too.
int flush_to_device(int fd) {
  g_device_flushes.fetch_add(1, std::memory_order_relaxed);
  return ::fsync(fd);
}

}  // namespace

std::error_code write_new_file(const std::filesystem::path& path, std::string_view bytes,
                               FileMode mode, bool to_device) {
  int raw;
  do {
    // O_EXCL makes the check and the creation one step. The umask may still take bits away from
    // mode here, unlike in create_dir_with_mode.
    raw = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, mode);
  } while (raw < 0 && errno == EINTR);
  // Returns before the clean-up below, so a file that already stood at the path is not removed.
  if (raw < 0) return last_error();
  OwnedFd fd(raw);
  std::error_code err;
  size_t done = 0;
  while (done < bytes.size()) {
    // write may take only part of the bytes; the next round goes on from done.
    ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = last_error();
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (!err && to_device && flush_to_device(fd.get()) != 0) err = last_error();
  // Closed by hand because close can report a late write error, which a destructor could not
  // return. release gives up ownership first, so the descriptor is not closed twice.
  if (!err && ::close(fd.release()) != 0) err = last_error();
  if (err) {
    // Closes the descriptor if an earlier step failed and it is still owned.
    fd.reset();
    ::unlink(path.c_str());
  }
  return err;
}

std::error_code write_new_file_synced(const std::filesystem::path& path, std::string_view bytes,
                                      FileMode mode) {
  return write_new_file(path, bytes, mode, true);
}

std::error_code rename_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
  return {};
}

// Compared with portable conditions, so codes of the generic and the system category both match.
bool is_transient_rename_error(std::error_code err) {
  return err == std::errc::permission_denied || err == std::errc::operation_not_permitted ||
         err == std::errc::device_or_resource_busy || err == std::errc::text_file_busy;
}

std::error_code rename_no_replace(const std::filesystem::path& from,
                                  const std::filesystem::path& to) {
  // The kernel checks for the target and renames in one step; a separate check would let another
  // process create the target in between.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  // Other errors, EEXIST among them, are the final answer and must not reach the fallback.
  if (errno != EINVAL && errno != ENOSYS) return last_error();
  // The file system cannot rename without replacing: a hard link can, for
  // files. Neither creates `to` when it exists.
  if (::link(from.c_str(), to.c_str()) != 0) return last_error();
  ::unlink(from.c_str());
  return {};
}

std::error_code sync_dir(const std::filesystem::path& dir) {
  // A bare file name has an empty parent path, which means the current folder.
  int raw = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (raw < 0) return last_error();
  OwnedFd fd(raw);
  if (flush_to_device(fd.get()) != 0) return last_error();
  return {};
}

uint64_t device_flush_count() { return g_device_flushes.load(std::memory_order_relaxed); }

std::error_code create_dir_with_mode(const std::filesystem::path& dir, FileMode mode) {
  std::error_code ec;
  auto parent = dir.parent_path();
  if (!parent.empty()) {
    std::filesystem::create_directories(parent, ec);
    if (ec) return ec;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    // EEXIST also comes up when a plain file has the name, so only a folder counts as success. Its
    // mode is left alone.
    if (errno == EEXIST && std::filesystem::is_directory(dir, ec)) return {};
    return last_error();
  }
  // mkdir applies the umask; the mode asked for is meant as it stands.
  if (::chmod(dir.c_str(), mode) != 0) return last_error();
  return {};
}

std::error_code file_mode(const std::filesystem::path& path, FileMode& mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return last_error();
  // Drops the file type and keeps the permission, set-ID and sticky bits: 0100644 becomes 0644.
  mode = st.st_mode & 07777;
  return {};
}

std::expected<bool, std::error_code> open_to_others(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(last_error());
  // 077 covers the group and other bits: 0640 leaves 040 and gives true, 0600 leaves 0 and gives
  // false.
  return (st.st_mode & 077) != 0;
}

bool is_runnable_file(const std::filesystem::path& path) {
  struct stat st;
  // The type is checked as well because folders usually carry execute permission too.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::expected<std::filesystem::path, std::error_code> make_temp_dir(std::string_view prefix) {
  std::error_code ec;
  auto base = std::filesystem::temp_directory_path(ec);
  if (ec) base = "/tmp";
  // mkdtemp overwrites the six X characters in place, so the pattern is a writable string and the
  // result is read back from it. The folder gets mode 0700.
  std::string pattern = (base / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(last_error());
  return std::filesystem::path(pattern);
}

std::error_code remove_tree(const std::filesystem::path& path) {
  using Clock = std::chrono::steady_clock;
  // The limit is tested between passes only; a long pass is not cut short.
  const auto give_up = Clock::now() + std::chrono::seconds(2);
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    // An entry that vanishes meanwhile fails this pass (ENOENT); the next
    // one goes on without it.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (!ec) return {};
    // Gives up when the next pause would end past the limit, and returns the error of the pass
    // just made.
    if (Clock::now() + pause > give_up) return ec;
    std::this_thread::sleep_for(pause);
    // The pauses run 1, 2, 4, 8, 16, 32 and then 50 ms, so a short obstacle costs little and a
    // long one does not keep the processor busy.
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

}  // namespace qev::platform
