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
  // Both the C runtime's descriptor 2 (fprintf, fputs) and the process's
  // standard error handle (WriteFile, and what children inherit) must lead
  // into the pipe.
  int crt = ::_open_osfhandle(reinterpret_cast<intptr_t>(w), _O_WRONLY | _O_BINARY);
  if (crt < 0) {
    ::CloseHandle(r);
    ::CloseHandle(w);
    return std::unexpected(std::string("cannot give the pipe a C runtime descriptor"));
  }
  if (::_dup2(crt, 2) != 0) {
    ::_close(crt);  // closes w as well
    ::CloseHandle(r);
    return std::unexpected(std::string("cannot make the pipe descriptor 2"));
  }
  ::_close(crt);
  ::SetStdHandle(STD_ERROR_HANDLE, reinterpret_cast<HANDLE>(::_get_osfhandle(2)));
  return StderrTap(win::fd_of(r));
}

StderrTap::StderrTap(StderrTap&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

StderrTap::~StderrTap() {
  if (fd_ >= 0) ::CloseHandle(win::handle_of(fd_));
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
