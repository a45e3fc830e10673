// Helpers shared by the Windows sources of the platform services (*_win.cc);
// never included elsewhere.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>
#include <system_error>

namespace qev::platform::win {

// UTF-8 to UTF-16; invalid UTF-8 becomes U+FFFD.
std::wstring widen(std::string_view text);
// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string narrow(std::wstring_view text);

// GetLastError() (or `code`) as a std::error_code of the system category.
std::error_code last_error();
std::error_code error_code(DWORD code);

// The HANDLE an OwnedFd keeps as a 32-bit value, and back.
inline HANDLE handle_of(int fd) { return LongToHandle(fd); }
inline int fd_of(HANDLE h) { return HandleToLong(h); }

}  // namespace qev::platform::win
