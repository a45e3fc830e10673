// Child processes on Windows. Exactly the child's three standard handles are
// inherited (PROC_THREAD_ATTRIBUTE_HANDLE_LIST), so a child started at the
// same time on another thread never gets a pipe end meant for this one.
#include "platform/child_process.h"

#include "platform/pty.h"
#include "platform/win_util.h"

namespace qev::platform {
namespace {

// A size hint for the system. Once the buffer is full, a writer blocks until the other side reads.
constexpr DWORD kPipeBuffer = 64 * 1024;
// terminate() has no signal to send: the code a POSIX shell reports for
// SIGTERM.
constexpr UINT kTerminatedExitCode = 128 + 15;

HANDLE raw(const OwnedFd& fd) { return win::handle_of(fd.get()); }

// A pipe whose `inherited` end (0: read, 1: write) is inheritable.
std::error_code make_pipe(OwnedFd& read, OwnedFd& write, int inherited) {
  HANDLE r = nullptr, w = nullptr;
  // Null security attributes make both ends non-inheritable; one is then opened up below. If the
  // parent's end were inherited too, the child would hold its own pipe open and never see the end
  // of its input.
  if (!::CreatePipe(&r, &w, nullptr, kPipeBuffer)) return win::last_error();
  read.reset(win::fd_of(r));
  write.reset(win::fd_of(w));
  if (!::SetHandleInformation(inherited == 0 ? r : w, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
    return win::last_error();
  }
  return {};
}

// The error starting a program reports, in the terms the callers test for.
std::error_code start_error(DWORD err) {
  // Several Windows codes for a missing or malformed path become one portable error, so callers
  // can test for it as on POSIX. Codes not listed keep their Windows value.
  switch (err) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME: return std::make_error_code(std::errc::no_such_file_or_directory);
    case ERROR_ACCESS_DENIED: return std::make_error_code(std::errc::permission_denied);
    default: return win::error_code(err);
  }
}

}  // namespace

int exit_code_from_wait_status(int status) { return status; }

std::optional<int> signal_from_wait_status(int) { return std::nullopt; }

std::expected<ChildProcess, std::error_code> ChildProcess::spawn_piped(
    const std::string& program, const std::vector<std::string>& args) {
  OwnedFd in_read, in_write, out_read, out_write;
  if (std::error_code ec = make_pipe(in_read, in_write, 0)) return std::unexpected(ec);
  if (std::error_code ec = make_pipe(out_read, out_write, 1)) return std::unexpected(ec);
  // Standard error is this process's own, through an inheritable copy (the
  // original may not be inheritable); none when there is none.
  OwnedFd err_copy;
  HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
  // GetStdHandle gives null when the process has no such handle and INVALID_HANDLE_VALUE on
  // failure. If the copy fails as well, the child still starts, without a standard error.
  if (err != nullptr && err != INVALID_HANDLE_VALUE) {
    HANDLE copy = nullptr;
    if (::DuplicateHandle(::GetCurrentProcess(), err, ::GetCurrentProcess(), &copy, 0, TRUE,
                          DUPLICATE_SAME_ACCESS)) {
      err_copy.reset(win::fd_of(copy));
    }
  }

  // The attribute list refers to this array instead of copying it, so it has to live until the
  // list is deleted. The third slot counts only when there is a standard error copy.
  HANDLE inherit[3] = {raw(in_read), raw(out_write), nullptr};
  DWORD inherit_count = 2;
  if (err_copy) inherit[inherit_count++] = raw(err_copy);

  // The first call is expected to fail: it only reports the bytes needed for a list with one
  // attribute, and the second call initialises the buffer.
  SIZE_T attr_size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
  std::vector<unsigned char> attr_buf(attr_size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
  if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size)) {
    return std::unexpected(win::last_error());
  }
  // Declared after attr_buf and inherit, so on each return path the list is deleted before the
  // memory it uses goes away.
  struct AttrsDone {
    LPPROC_THREAD_ATTRIBUTE_LIST a;
    ~AttrsDone() { ::DeleteProcThreadAttributeList(a); }
  } attrs_done{attrs};
  if (!::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit,
                                   inherit_count * sizeof(HANDLE), nullptr, nullptr)) {
    return std::unexpected(win::last_error());
  }

  STARTUPINFOEXW si{};
  // cb must be the size of the extended structure; together with EXTENDED_STARTUPINFO_PRESENT it
  // makes CreateProcessW read lpAttributeList.
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = raw(in_read);
  si.StartupInfo.hStdOutput = raw(out_write);
  si.StartupInfo.hStdError = err_copy ? raw(err_copy) : nullptr;
  si.lpAttributeList = attrs;
  // CreateProcessW may write into the command line, so it needs a buffer of its own that can be
  // modified.
  std::wstring cmdline = win::command_line(program, args);
  PROCESS_INFORMATION pi{};
  // The null application name makes Windows take the program from the start of the command line.
  // Inheritance must be TRUE for the handle list to work; the list then narrows it to the handles
  // named. The null environment and folder mean those of this process.
  if (!::CreateProcessW(nullptr, cmdline.data(), nullptr, nullptr, TRUE,
                        EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr,
                        &si.StartupInfo, &pi)) {
    return std::unexpected(start_error(::GetLastError()));
  }
  ::CloseHandle(pi.hThread);
  // The thread handle is not needed and closing it does not stop the thread. The process handle is
  // kept: it is what the other methods wait on and end, and while it is open the pid is not
  // reused.
  ChildProcess child(pi.dwProcessId, std::move(in_write), std::move(out_read));
  child.process_.reset(win::fd_of(pi.hProcess));
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, 0u)),
      exit_code_(other.exit_code_),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      process_(std::move(other.process_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // Ends and waits for the old child while process_ still refers to it; the assignments below
    // replace that handle.
    reap_on_drop();
    pid_ = std::exchange(other.pid_, 0u);
    exit_code_ = other.exit_code_;
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    process_ = std::move(other.process_);
  }
  return *this;
}

ChildProcess::~ChildProcess() { reap_on_drop(); }

void ChildProcess::reap_on_drop() {
  if (pid_ == 0 || exit_code_ || !process_) return;
  ::TerminateProcess(raw(process_), kKilledExitCode);
  ::WaitForSingleObject(raw(process_), INFINITE);
  // TerminateProcess only starts the ending, so the wait comes before the code is read. A child
  // that had already ended by itself keeps its own code; the preset value stands if the query
  // fails.
  DWORD code = kKilledExitCode;
  ::GetExitCodeProcess(raw(process_), &code);
  exit_code_ = static_cast<int>(code);
}

std::expected<std::optional<int>, std::error_code> ChildProcess::try_wait() {
  if (exit_code_) return exit_code_;
  if (!process_) return std::unexpected(std::make_error_code(std::errc::no_such_process));
  // A zero timeout only polls. The wait decides whether the child has ended, because
  // GetExitCodeProcess reports 259 for a running process and a program may also exit with 259.
  DWORD r = ::WaitForSingleObject(raw(process_), 0);
  if (r == WAIT_TIMEOUT) return std::nullopt;
  if (r != WAIT_OBJECT_0) return std::unexpected(win::last_error());
  DWORD code = 0;
  if (!::GetExitCodeProcess(raw(process_), &code)) return std::unexpected(win::last_error());
  // Codes above 0x7FFFFFFF come out negative: 0xC0000005, an access violation, becomes
  // -1073741819.
  exit_code_ = static_cast<int>(code);
  return exit_code_;
}

// Returns without waiting and leaves exit_code_ unset; try_wait or wait picks the code up later.
std::error_code ChildProcess::kill() {
  if (exit_code_) return {};
  if (!process_) return std::make_error_code(std::errc::no_such_process);
  // A process that has ended already refuses with access denied.
  if (!::TerminateProcess(raw(process_), kKilledExitCode) &&
      ::WaitForSingleObject(raw(process_), 0) != WAIT_OBJECT_0) {
    return win::last_error();
  }
  return {};
}

// As abrupt as kill: the child gets no chance to clean up, and only the exit code differs.
std::error_code ChildProcess::terminate() {
  if (exit_code_) return {};
  if (!process_) return std::make_error_code(std::errc::no_such_process);
  if (!::TerminateProcess(raw(process_), kTerminatedExitCode) &&
      ::WaitForSingleObject(raw(process_), 0) != WAIT_OBJECT_0) {
    return win::last_error();
  }
  return {};
}

std::expected<int, std::error_code> ChildProcess::wait() {
  if (exit_code_) return *exit_code_;
  if (!process_) return std::unexpected(std::make_error_code(std::errc::no_such_process));
  // Blocks without limit. A child that fills its output pipe while nobody reads it never ends, so
  // the caller has to drain the output first or on another thread.
  if (::WaitForSingleObject(raw(process_), INFINITE) != WAIT_OBJECT_0) {
    return std::unexpected(win::last_error());
  }
  DWORD code = 0;
  if (!::GetExitCodeProcess(raw(process_), &code)) return std::unexpected(win::last_error());
  // Stored so that later calls return the same code without asking the system again.
  exit_code_ = static_cast<int>(code);
  return *exit_code_;
}

}  // namespace qev::platform
