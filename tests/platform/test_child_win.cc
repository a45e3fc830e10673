// A small program the Windows tests start, by its first argument:
//   console <command line>  opens the console it runs on as its standard
//                           handles, runs the command line with them and
//                           exits with its code (wine gives a program on a
//                           pseudo console no standard handles of its own)
//   args <arg>...           writes each argument in UTF-8, each followed by
//                           a zero byte
//   cat                     copies standard input to standard output
//   pid-and-wait            writes "pid <its id>" and a line end, then waits
//                           to be killed
//   exit <code>             exits with <code>
//   report <name> <arg>     writes the value of the environment variable
//                           <name>, ":", <arg>, ":", its current folder and
//                           a line end
//   query                   writes a cursor-position query, then "asked"
//                           and a line end, reads a line of input and
//                           writes "read:" and its bytes in hexadecimal
#include <windows.h>

#include <cstdlib>
#include <string>

namespace {

void write_out(const std::string& s) {
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD n = 0;
  for (size_t done = 0; done < s.size(); done += n) {
    if (!::WriteFile(out, s.data() + done, static_cast<DWORD>(s.size() - done), &n, nullptr)) return;
  }
}

std::string narrow(const wchar_t* w) {
  int n = ::WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w, -1, out.data(), n, nullptr, nullptr);
  out.resize(out.size() - 1);
  return out;
}

// The raw command line after its first `skip` words (a word as
// CreateProcessW reads the program: up to the closing quote, else to white
// space).
std::wstring command_rest(int skip) {
  const wchar_t* p = ::GetCommandLineW();
  for (int i = 0; i < skip; ++i) {
    while (*p == L' ' || *p == L'\t') ++p;
    if (*p == L'"') {
      ++p;
      while (*p != L'\0' && *p != L'"') ++p;
      if (*p == L'"') ++p;
    } else {
      while (*p != L'\0' && *p != L' ' && *p != L'\t') ++p;
    }
  }
  while (*p == L' ' || *p == L'\t') ++p;
  return p;
}

int run_on_console() {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE in = ::CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            &inherit, OPEN_EXISTING, 0, nullptr);
  HANDLE out = ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             &inherit, OPEN_EXISTING, 0, nullptr);
  if (in == INVALID_HANDLE_VALUE || out == INVALID_HANDLE_VALUE) return 120;
  ::SetStdHandle(STD_INPUT_HANDLE, in);
  ::SetStdHandle(STD_OUTPUT_HANDLE, out);
  ::SetStdHandle(STD_ERROR_HANDLE, out);
  std::wstring cmdline = command_rest(2);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in;
  si.hStdOutput = out;
  si.hStdError = out;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(nullptr, cmdline.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
    return 121;
  }
  ::WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 122;
  ::GetExitCodeProcess(pi.hProcess, &code);
  return static_cast<int>(code);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::wstring mode = argc > 1 ? argv[1] : L"";
  if (mode == L"console") return run_on_console();
  if (mode == L"args") {
    for (int i = 2; i < argc; ++i) write_out(narrow(argv[i]) + std::string(1, '\0'));
    return 0;
  }
  if (mode == L"cat") {
    char buf[65536];
    DWORD n = 0;
    while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), buf, sizeof buf, &n, nullptr) && n > 0) {
      write_out(std::string(buf, n));
    }
    return 0;
  }
  if (mode == L"pid-and-wait") {
    write_out("pid " + std::to_string(::GetCurrentProcessId()) + "\r\n");
    ::Sleep(INFINITE);
    return 0;
  }
  if (mode == L"exit" && argc > 2) return _wtoi(argv[2]);
  if (mode == L"report" && argc > 3) {
    wchar_t value[4096] = L"";
    ::GetEnvironmentVariableW(argv[2], value, 4096);
    wchar_t folder[4096] = L"";
    ::GetCurrentDirectoryW(4096, folder);
    write_out(narrow(value) + ":" + narrow(argv[3]) + ":" + narrow(folder) + "\r\n");
    return 0;
  }
  if (mode == L"query") {
    write_out("\x1b[6nasked\r\n");
    char buf[256];
    DWORD n = 0;
    ::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), buf, sizeof buf, &n, nullptr);
    std::string hex = "read:";
    for (DWORD i = 0; i < n; ++i) {
      const char* digits = "0123456789abcdef";
      hex += digits[(buf[i] >> 4) & 0xf];
      hex += digits[buf[i] & 0xf];
    }
    write_out(hex + "\r\n");
    return 0;
  }
  return 2;
}
