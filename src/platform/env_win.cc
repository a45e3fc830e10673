#include "platform/env.h"

#include <vector>

#include "platform/env_os.h"
#include "platform/win_util.h"

namespace qev::platform {

// Through the UTF-16 environment, so values outside the ANSI code page
// arrive intact (as UTF-8).
std::optional<std::string> env_var(std::string_view name) {
  std::wstring wname = win::widen(name);
  if (wname.find(L'\0') != std::wstring::npos) return std::nullopt;
  std::vector<wchar_t> buf(256);
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    DWORD n = ::GetEnvironmentVariableW(wname.c_str(), buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    // A value that is not valid UTF-16 comes out as text that is not valid
    // UTF-8, which callers that check treat as not valid Unicode.
    if (n < buf.size()) return win::narrow_wtf8(std::wstring_view(buf.data(), n));
    buf.resize(n);
  }
}

// The UTF-16 environment is the one GetEnvironmentVariableW reads and
// CreateProcessW passes on; the C runtime's copy (getenv) is not ours.
bool set_checked_env_var(std::string_view name, std::string_view value) {
  return ::SetEnvironmentVariableW(win::widen(name).c_str(), win::widen_wtf8(value).c_str()) != 0;
}

bool unset_checked_env_var(std::string_view name) {
  // Removing a variable that is not set is no failure.
  return ::SetEnvironmentVariableW(win::widen(name).c_str(), nullptr) != 0 ||
         ::GetLastError() == ERROR_ENVVAR_NOT_FOUND;
}

}  // namespace qev::platform
