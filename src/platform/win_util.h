// Helpers shared by the Windows sources of the platform services (*_win.cc);
// never included elsewhere.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace qev::platform::win {

// UTF-8 to UTF-16; invalid UTF-8 becomes U+FFFD.
std::wstring widen(std::string_view text);
// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string narrow(std::wstring_view text);

// The same through the generalized form (WTF-8), for text that need not be
// valid UTF-16, such as environment values: an unpaired surrogate becomes
// the three bytes of its code point (which is_valid_utf8 refuses), and
// widen_wtf8 turns those back into the surrogate. Otherwise as above.
std::string narrow_wtf8(std::wstring_view text);
std::wstring widen_wtf8(std::string_view text);

// GetLastError() (or `code`) as a std::error_code of the system category.
std::error_code last_error();
std::error_code error_code(DWORD code);

// The HANDLE an OwnedFd keeps as a 32-bit value, and back.
inline HANDLE handle_of(int fd) { return LongToHandle(fd); }
inline int fd_of(HANDLE h) { return HandleToLong(h); }

// The command line CreateProcessW parses back into `program` and `args`:
// the program quoted when it holds white space (its own rules know no
// escapes), each argument by the rules of CommandLineToArgvW and the C
// runtime (quotes around an argument with white space or quotes or none at
// all, a quote inside preceded by a backslash, backslashes doubled where
// they come before a quote). A batch file run through the command
// interpreter ("cmd.exe /d /c script.bat ...") has the script and its
// arguments put in one more pair of quotes, which the interpreter removes.
std::wstring command_line(std::string_view program, const std::vector<std::string>& args);
// One argument quoted as above.
std::wstring quote_argument(std::wstring_view arg);

// An environment block for CreateProcessW (CREATE_UNICODE_ENVIRONMENT): this
// process's environment with `overrides` set on top (names compared without
// regard to case, as Windows does; a name given twice keeps the last value).
std::wstring environment_block(const std::vector<std::pair<std::string, std::string>>& overrides);

}  // namespace qev::platform::win
