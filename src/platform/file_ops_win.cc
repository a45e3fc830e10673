#include "platform/file_ops.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <string_view>

#include "platform/owned_fd.h"
#include "platform/win_util.h"

namespace qev::platform {
namespace {

std::atomic<uint64_t> g_device_flushes{0};

// The Windows errors callers tell apart, as the portable conditions the
// POSIX side gives; the rest keep their system code. A sharing violation
// (32) is "busy", which a rename retries like access denied (5).
std::error_code file_error(DWORD code) {
  switch (code) {
    case ERROR_ACCESS_DENIED: return std::make_error_code(std::errc::permission_denied);
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION: return std::make_error_code(std::errc::device_or_resource_busy);
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return std::make_error_code(std::errc::no_such_file_or_directory);
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return std::make_error_code(std::errc::file_exists);
    case ERROR_DISK_FULL: return std::make_error_code(std::errc::no_space_on_device);
    default: return win::error_code(code);
  }
}

std::error_code last_file_error() { return file_error(::GetLastError()); }

bool is_gone(DWORD code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

// One pass over the tree under `path`: removes what it can and goes on past
// what it cannot. Only a name that still exists and stays can fail it. A
// folder's listing may name entries that are gone by the time they are
// removed; they count as removed (the remove_all of GCC 12's library tries
// such an entry again for ever). A file deleted while another handle holds
// it open stays until that handle closes (denied access meanwhile), and so
// does its folder: the next pass finds them.
std::error_code remove_pass(const std::wstring& path) {
  DWORD attrs = ::GetFileAttributesW(path.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    DWORD code = ::GetLastError();
    return is_gone(code) ? std::error_code() : file_error(code);
  }
  if (attrs & FILE_ATTRIBUTE_READONLY) {
    ::SetFileAttributesW(path.c_str(), attrs & ~DWORD{FILE_ATTRIBUTE_READONLY});
  }
  if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) {
    if (::DeleteFileW(path.c_str())) return {};
    DWORD code = ::GetLastError();
    return is_gone(code) ? std::error_code() : file_error(code);
  }
  std::error_code first;
  // A link to a folder (a junction) goes by itself, without what it names.
  if (!(attrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
    WIN32_FIND_DATAW found;
    HANDLE find = ::FindFirstFileExW((path + L"\\*").c_str(), FindExInfoBasic, &found,
                                     FindExSearchNameMatch, nullptr, 0);
    if (find != INVALID_HANDLE_VALUE) {
      do {
        std::wstring_view name = found.cFileName;
        if (name == L"." || name == L"..") continue;
        std::error_code err = remove_pass(path + L"\\" + std::wstring(name));
        if (err && !first) first = err;
      } while (::FindNextFileW(find, &found));
      ::FindClose(find);
    }
  }
  if (::RemoveDirectoryW(path.c_str())) return {};
  DWORD code = ::GetLastError();
  if (is_gone(code)) return {};
  return first ? first : file_error(code);
}

}  // namespace

std::error_code write_new_file(const std::filesystem::path& path, std::string_view bytes,
                               FileMode, bool to_device) {
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return last_file_error();
  OwnedFd fd(win::fd_of(h));
  std::error_code err;
  while (!bytes.empty()) {
    DWORD done = 0;
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1u << 30));
    if (!::WriteFile(h, bytes.data(), chunk, &done, nullptr)) {
      err = last_file_error();
      break;
    }
    bytes.remove_prefix(done);
  }
  if (!err && to_device) {
    g_device_flushes.fetch_add(1, std::memory_order_relaxed);
    if (!::FlushFileBuffers(h)) err = last_file_error();
  }
  fd.reset();
  if (err) ::DeleteFileW(path.c_str());
  return err;
}

std::error_code write_new_file_synced(const std::filesystem::path& path, std::string_view bytes,
                                      FileMode mode) {
  return write_new_file(path, bytes, mode, true);
}

std::error_code rename_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  // WRITE_THROUGH matters only for a move across volumes (a copy, flushed
  // before the call returns); a rename within one folder is made durable by
  // sync_dir, as on POSIX.
  if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    // The system's own code, so that a retry can tell the errors it waits
    // out from their look-alikes (a lock violation also reads as "busy").
    return win::last_error();
  }
  return {};
}

bool is_transient_rename_error(std::error_code err) {
  if (err.category() == std::system_category()) {
    return err.value() == ERROR_ACCESS_DENIED || err.value() == ERROR_SHARING_VIOLATION;
  }
  return err == std::errc::permission_denied || err == std::errc::operation_not_permitted ||
         err == std::errc::device_or_resource_busy || err == std::errc::text_file_busy;
}

std::error_code rename_no_replace(const std::filesystem::path& from,
                                  const std::filesystem::path& to) {
  if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) return last_file_error();
  return {};
}

// NTFS flushes a folder's entries through a handle on the folder itself
// (BACKUP_SEMANTICS opens folders). A file system that cannot refuses; the
// caller ignores that, as it does on POSIX.
std::error_code sync_dir(const std::filesystem::path& dir) {
  g_device_flushes.fetch_add(1, std::memory_order_relaxed);
  HANDLE h = ::CreateFileW(dir.empty() ? L"." : dir.c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return last_file_error();
  std::error_code err;
  if (!::FlushFileBuffers(h)) err = last_file_error();
  ::CloseHandle(h);
  return err;
}

uint64_t device_flush_count() { return g_device_flushes.load(std::memory_order_relaxed); }

std::error_code create_dir_with_mode(const std::filesystem::path& dir, FileMode) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  return ec;
}

std::error_code file_mode(const std::filesystem::path& path, FileMode& mode) {
  DWORD attrs = ::GetFileAttributesW(path.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return last_file_error();
  mode = (attrs & FILE_ATTRIBUTE_READONLY) ? 0444 : 0644;
  return {};
}

std::expected<bool, std::error_code> open_to_others(const std::filesystem::path& path) {
  if (::GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
    return std::unexpected(last_file_error());
  }
  return false;
}

bool is_runnable_file(const std::filesystem::path& path) {
  DWORD attrs = ::GetFileAttributesW(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY);
}

std::expected<std::filesystem::path, std::error_code> make_temp_dir(std::string_view prefix) {
  std::error_code ec;
  auto base = std::filesystem::temp_directory_path(ec);
  if (ec) return std::unexpected(ec);
  std::random_device random;
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name(prefix);
    for (int i = 0; i < 8; ++i) name.push_back(kChars[random() % (sizeof kChars - 1)]);
    auto dir = base / win::widen(name);
    if (::CreateDirectoryW(dir.c_str(), nullptr)) return dir;
    if (::GetLastError() != ERROR_ALREADY_EXISTS) return std::unexpected(last_file_error());
  }
  return std::unexpected(std::make_error_code(std::errc::file_exists));
}

std::error_code remove_tree(const std::filesystem::path& path) {
  using Clock = std::chrono::steady_clock;
  const auto give_up = Clock::now() + std::chrono::seconds(2);
  DWORD pause_ms = 1;
  for (;;) {
    std::error_code err = remove_pass(path.native());
    if (!err) return {};
    if (Clock::now() + std::chrono::milliseconds(pause_ms) > give_up) return err;
    ::Sleep(pause_ms);
    pause_ms = std::min<DWORD>(pause_ms * 2, 50);
  }
}

}  // namespace qev::platform
