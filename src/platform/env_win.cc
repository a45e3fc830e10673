#include "platform/env.h"

#include <vector>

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
    if (n < buf.size()) return win::narrow(std::wstring_view(buf.data(), n));
    buf.resize(n);
  }
}

std::optional<std::string> env_nonempty(std::string_view name) {
  auto v = env_var(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

}  // namespace qev::platform
