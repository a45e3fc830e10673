/*
 * Filters lines as they arrive, and starts a program on the console for a shell that has no
 * standard handles. Both jobs get their handles from open_console: the filter only when a standard
 * handle is missing, run_on_console without looking at the standard ones. command_line_after cuts
 * the text for run_on_console out of this process's own command line, so the quoting reaches the
 * new program untouched.
 */
#include "platform/line_filter.h"

#include <string>

#include "platform/win_util.h"

namespace qev::platform {
namespace {

// The console's input and output as inheritable handles, or nothing when
// this process runs on no console.
bool open_console(HANDLE& in, HANDLE& out) {
  // TRUE makes the handles inheritable; without it the program run_on_console starts could not use
  // them.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  in = ::CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                     &inherit, OPEN_EXISTING, 0, nullptr);
  out = ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                      &inherit, OPEN_EXISTING, 0, nullptr);
  return in != INVALID_HANDLE_VALUE && out != INVALID_HANDLE_VALUE;
}

bool usable(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }

bool write_all(HANDLE out, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    DWORD n = 0;
    // A write that succeeds with no bytes counts as a failure, or the loop would never end.
    if (!::WriteFile(out, bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &n, nullptr) ||
        n == 0) {
      return false;
    }
    done += n;
  }
  return true;
}

}  // namespace

int run_line_filter() {
  HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (!usable(in) || !usable(out)) {
    if (!open_console(in, out)) return 1;
  }
  std::string pending;
  char buf[4096];
  for (;;) {
    DWORD n = 0;
    // The end of a file is a success with 0 bytes, a closed pipe a failed read; both end the
    // input.
    if (!::ReadFile(in, buf, sizeof buf, &n, nullptr) || n == 0) break;
    pending.append(buf, n);
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      // For "ab\r\n" nl is 3 and end 2, so "ab" goes out with a fresh line end; for "\r\n" end
      // equals start and the line is dropped.
      size_t end = nl > start && pending[nl - 1] == '\r' ? nl - 1 : nl;
      if (end > start && !write_all(out, pending.substr(start, end - start) + "\r\n")) return 1;
    }
    pending.erase(0, start);
  }
  if (!pending.empty() && !write_all(out, pending + "\r\n")) return 1;
  return 0;
}

int run_on_console(const std::wstring& command_line) {
  HANDLE in = nullptr;
  HANDLE out = nullptr;
  if (!open_console(in, out)) return 120;
  ::SetStdHandle(STD_INPUT_HANDLE, in);
  ::SetStdHandle(STD_OUTPUT_HANDLE, out);
  ::SetStdHandle(STD_ERROR_HANDLE, out);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in;
  si.hStdOutput = out;
  si.hStdError = out;
  PROCESS_INFORMATION pi{};
  // CreateProcessW may write into the command line it is given, so it gets a copy of its own.
  std::wstring line = command_line;
  if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si,
                        &pi)) {
    return 121;
  }
  ::CloseHandle(pi.hThread);
  ::WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 122;
  ::GetExitCodeProcess(pi.hProcess, &code);
  ::CloseHandle(pi.hProcess);
  return static_cast<int>(code);
}

// A word ends at white space outside quotes, as CreateProcessW reads the
// program's name; the rest is left exactly as it was written.
std::wstring command_line_after(int words) {
  const wchar_t* p = ::GetCommandLineW();
  for (int i = 0; i < words; ++i) {
    while (*p == L' ' || *p == L'\t') ++p;
    bool quoted = false;
    // Blanks inside quotes do not end a word: with words = 2, "C:\a b\x.exe" run dir /b leaves dir
    // /b. The NUL test stops a line with too few words at its end, which gives an empty result.
    while (*p != L'\0' && (quoted || (*p != L' ' && *p != L'\t'))) {
      if (*p == L'"') quoted = !quoted;
      ++p;
    }
  }
  while (*p == L' ' || *p == L'\t') ++p;
  return p;
}

}  // namespace qev::platform
