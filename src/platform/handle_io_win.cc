// Pipe handles on Windows. "Non-blocking" is the pipe's PIPE_NOWAIT mode,
// set on our end only: a write then takes what fits and returns. Windows has
// no readiness call for a pipe, so waiting for room is done by short pauses
// between attempts (a full pipe is rare: the pseudo console and the
// programs we feed drain their input as it comes).
#include "platform/handle_io.h"

#include <algorithm>

#include "platform/win_util.h"

namespace qev::platform {
namespace {

using Clock = std::chrono::steady_clock;

// The most one write hands to the system at once.
constexpr size_t kMaxPiece = 64 * 1024;
// The pause between attempts while a pipe is full (or, non-blocking, empty).
constexpr DWORD kPauseMs = 1;

HANDLE handle_for(int fd) { return win::handle_of(fd); }

std::error_code io_error(DWORD err) {
  // The reader has closed its end, or is closing it.
  if (err == ERROR_NO_DATA || err == ERROR_BROKEN_PIPE) {
    return std::make_error_code(std::errc::broken_pipe);
  }
  return win::error_code(err);
}

// Pauses before the next attempt; false when `deadline` has passed.
bool pause_until(std::optional<Clock::time_point> deadline) {
  DWORD ms = kPauseMs;
  if (deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
    if (left.count() <= 0) return false;
    ms = static_cast<DWORD>(std::min<long long>(left.count(), ms));
  }
  ::Sleep(ms);
  return true;
}

}  // namespace

std::error_code set_nonblocking(int fd) {
  DWORD mode = PIPE_NOWAIT;
  if (!::SetNamedPipeHandleState(handle_for(fd), &mode, nullptr, nullptr)) return win::last_error();
  return {};
}

std::expected<OwnedFd, std::error_code> duplicate_handle(int fd) {
  HANDLE copy = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), handle_for(fd), ::GetCurrentProcess(), &copy, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
    return std::unexpected(win::last_error());
  }
  return OwnedFd(win::fd_of(copy));
}

std::expected<size_t, std::error_code> write_now(int fd, std::string_view bytes) {
  if (bytes.empty()) return 0;
  // Windows writes what fits into a non-blocking pipe; wine writes a piece
  // only when all of it fits, so smaller pieces are tried before giving up.
  DWORD piece = static_cast<DWORD>(std::min(bytes.size(), kMaxPiece));
  for (;;) {
    DWORD n = 0;
    if (!::WriteFile(handle_for(fd), bytes.data(), piece, &n, nullptr)) {
      return std::unexpected(io_error(::GetLastError()));
    }
    if (n > 0 || piece == 1) return n;
    piece /= 2;
  }
}

std::expected<bool, std::error_code> wait_writable(int, std::optional<Clock::time_point> deadline) {
  return pause_until(deadline);
}

std::expected<size_t, std::error_code> read_waiting(int fd, char* buf, size_t size) {
  const bool pipe = ::GetFileType(handle_for(fd)) == FILE_TYPE_PIPE;
  DWORD want = static_cast<DWORD>(std::min<size_t>(size, 1u << 30));
  for (;;) {
    DWORD n = 0;
    if (::ReadFile(handle_for(fd), buf, want, &n, nullptr)) {
      // A pipe carries empty writes as empty reads; only a file ends so.
      if (n > 0 || !pipe || want == 0) return n;
      continue;
    }
    DWORD err = ::GetLastError();
    // Every writer has closed its end: the end of the data.
    if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) return 0;
    // A non-blocking pipe with nothing in it yet.
    if (err == ERROR_NO_DATA) {
      pause_until(std::nullopt);
      continue;
    }
    return std::unexpected(win::error_code(err));
  }
}

std::error_code write_pipe_until(int fd, std::string_view bytes, Clock::time_point deadline,
                                 size_t* written) {
  *written = 0;
  while (!bytes.empty()) {
    auto n = write_now(fd, bytes);
    if (!n) return n.error();
    if (*n > 0) {
      bytes.remove_prefix(*n);
      *written += *n;
      continue;
    }
    if (!pause_until(deadline)) return std::make_error_code(std::errc::timed_out);
  }
  return {};
}

}  // namespace qev::platform
