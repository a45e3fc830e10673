#include "platform/process.h"

#include <vector>

#include "platform/win_util.h"
// After windows.h, which it needs.
#include <sddl.h>

namespace qev::platform {

uint32_t current_process_id() { return ::GetCurrentProcessId(); }

bool process_alive(uint32_t pid) {
  if (pid == 0) return true;
  HANDLE h = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (h == nullptr) {
    // No such process is ERROR_INVALID_PARAMETER; anything else (access
    // denied: another user's) means it may well run.
    return ::GetLastError() != ERROR_INVALID_PARAMETER;
  }
  DWORD r = ::WaitForSingleObject(h, 0);
  ::CloseHandle(h);
  return r != WAIT_OBJECT_0;
}

std::string current_user() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buf(size);
  std::string out;
  if (size > 0 && ::GetTokenInformation(token, TokenUser, buf.data(), size, &size)) {
    wchar_t* text = nullptr;
    if (::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text)) {
      out = win::narrow(text);
      ::LocalFree(text);
    }
  }
  ::CloseHandle(token);
  return out;
}

}  // namespace qev::platform
