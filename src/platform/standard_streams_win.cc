/*
 * Reads and writes through two handles kept in g_in and g_out, which open_standard_streams must
 * fill before read_standard_input or write_standard_output is called. Running a program is
 * separate: run_on_console opens console handles of its own and leaves those two alone, and
 * command_line_after cuts the text for it out of this process's command line.
 */
#include "platform/standard_streams.h"

#include <string>

#include "platform/win_util.h"

namespace qev::platform {
namespace {

// The console's input and output as inheritable handles, or nothing when
// this process runs on no console.
bool open_console(HANDLE& in, HANDLE& out) {
  // TRUE makes the handles inheritable, without which the child started by run_on_console could
  // not use them.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  in = ::CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                     &inherit, OPEN_EXISTING, 0, nullptr);
  out = ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                      &inherit, OPEN_EXISTING, 0, nullptr);
  return in != INVALID_HANDLE_VALUE && out != INVALID_HANDLE_VALUE;
}

bool usable(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }

// Standard input and output as open_standard_streams found them.
HANDLE g_in = nullptr;
HANDLE g_out = nullptr;

}  // namespace

bool open_standard_streams() {
  g_in = ::GetStdHandle(STD_INPUT_HANDLE);
  g_out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  // If either handle is unusable, both are replaced by the console's, even the one that was
  // usable.
  if (usable(g_in) && usable(g_out)) return true;
  return open_console(g_in, g_out);
}

std::size_t read_standard_input(char* buf, std::size_t size) {
  DWORD n = 0;
  if (!::ReadFile(g_in, buf, static_cast<DWORD>(size), &n, nullptr)) return 0;
  return n;
}

bool write_standard_output(std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    DWORD n = 0;
    if (!::WriteFile(g_out, bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &n, nullptr) ||
        n == 0) {
      return false;
    }
    done += n;
  }
  return true;
}

bool lines_end_in_crlf() { return true; }

int run_on_console(const std::wstring& command_line) {
  HANDLE in = nullptr;
  HANDLE out = nullptr;
  // 120 means no console and 121 a program that did not start; 122 stays when the exit status
  // cannot be read. The child's own status shares this range.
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
  // CreateProcessW may write into the command line it is given, so it gets a copy.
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
    // With words = 1, the line "a b.exe" x "y z" gives x "y z", as the space inside the quotes
    // does not end the word. Asking for more words than there are gives an empty string.
    while (*p != L'\0' && (quoted || (*p != L' ' && *p != L'\t'))) {
      if (*p == L'"') quoted = !quoted;
      ++p;
    }
  }
  while (*p == L' ' || *p == L'\t') ++p;
  return p;
}

}  // namespace qev::platform
