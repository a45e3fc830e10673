#include "platform/stderr_tap.h"

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstdio>
#include <utility>

#include "platform/win_util.h"

namespace qev::platform {

std::expected<StderrTap, std::string> StderrTap::start() {
  HANDLE r = nullptr;
  HANDLE w = nullptr;
  // Room for bursts of trace lines while the reader is busy writing the log.
  if (!::CreatePipe(&r, &w, nullptr, 64 * 1024)) return std::unexpected(win::last_error().message());
  std::fflush(stderr);
  // Standard error as it was, for end_capture; -2 when there was none (a
  // process started without one).
  int saved = ::_dup(2);
  if (saved < 0) saved = -2;
  // Both the C runtime's descriptor 2 (fprintf, fputs) and the process's
  // standard error handle (WriteFile, and what children inherit) must lead
  // into the pipe.
  int crt = ::_open_osfhandle(reinterpret_cast<intptr_t>(w), _O_WRONLY | _O_BINARY);
  if (crt < 0) {
    ::CloseHandle(r);
    ::CloseHandle(w);
    if (saved >= 0) ::_close(saved);
    return std::unexpected(std::string("cannot give the pipe a C runtime descriptor"));
  }
  if (::_dup2(crt, 2) != 0) {
    ::_close(crt);  // closes w as well
    ::CloseHandle(r);
    if (saved >= 0) ::_close(saved);
    return std::unexpected(std::string("cannot make the pipe descriptor 2"));
  }
  ::_close(crt);
  ::SetStdHandle(STD_ERROR_HANDLE, reinterpret_cast<HANDLE>(::_get_osfhandle(2)));
  return StderrTap(win::fd_of(r), saved);
}

StderrTap::StderrTap(StderrTap&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), saved_(std::exchange(other.saved_, -1)) {}

StderrTap::~StderrTap() {
  if (fd_ >= 0) ::CloseHandle(win::handle_of(fd_));
  if (saved_ >= 0) ::_close(saved_);
}

void StderrTap::end_capture() {
  if (saved_ == -1) return;
  std::fflush(stderr);
  // Replacing (or closing) descriptor 2 closes this process's last hold on
  // the pipe's writing end.
  if (saved_ >= 0) {
    ::_dup2(saved_, 2);
    ::_close(saved_);
    ::SetStdHandle(STD_ERROR_HANDLE, reinterpret_cast<HANDLE>(::_get_osfhandle(2)));
  } else {
    ::_close(2);
    ::SetStdHandle(STD_ERROR_HANDLE, nullptr);
  }
  saved_ = -1;
}

std::expected<std::size_t, std::string> StderrTap::read(std::span<char> buf) {
  DWORD got = 0;
  DWORD want = static_cast<DWORD>(std::min<std::size_t>(buf.size(), 1u << 30));
  if (::ReadFile(win::handle_of(fd_), buf.data(), want, &got, nullptr)) return got;
  DWORD err = ::GetLastError();
  // Every writing end closed: the end of standard error.
  if (err == ERROR_BROKEN_PIPE) return 0;
  return std::unexpected(win::error_code(err).message());
}

}  // namespace qev::platform
