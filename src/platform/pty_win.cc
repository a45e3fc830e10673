// The pseudo console. A program started on it gets the console as its
// terminal: STARTF_USESTDHANDLES with empty standard handles keeps it from
// inheriting this process's own (maybe redirected) standard handles, so
// everything it reads and writes goes through the console. It runs in a job
// object, so a kill ends everything it started as well.
#include "platform/pty.h"

#include <algorithm>
#include <filesystem>

#include "platform/win_util.h"

namespace qev::platform {
namespace {

// Large enough that a burst of output or input seldom fills a pipe.
constexpr DWORD kPtyPipeBuffer = 64 * 1024;

std::string step_failed(std::string_view step, std::error_code ec) {
  return std::string(step) + ": " + ec.message();
}

COORD console_size(std::uint16_t rows, std::uint16_t cols) {
  // The console refuses a zero size; one cell is the least it takes.
  auto clamp = [](std::uint16_t v) { return static_cast<SHORT>(std::clamp<int>(v, 1, 0x7fff)); };
  return COORD{clamp(cols), clamp(rows)};
}

HANDLE pty_handle(const OwnedFd& fd) { return win::handle_of(fd.get()); }

}  // namespace

struct PtyTerminal::Parts {
  HPCON console = nullptr;
  OwnedFd input;   // write end of the console's input pipe
  OwnedFd output;  // read end of the console's output pipe
  bool started = false;

  ~Parts() {
    if (console != nullptr) ::ClosePseudoConsole(console);
  }
};

PtyTerminal::PtyTerminal(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}
PtyTerminal::PtyTerminal(PtyTerminal&&) noexcept = default;
PtyTerminal& PtyTerminal::operator=(PtyTerminal&&) noexcept = default;
PtyTerminal::~PtyTerminal() = default;

std::expected<PtyTerminal, std::string> PtyTerminal::open(std::uint16_t rows, std::uint16_t cols) {
  // Neither pipe is inherited by anyone: the console takes its own copies
  // of its ends, and ours are closed again below.
  HANDLE in_read = nullptr, in_write = nullptr, out_read = nullptr, out_write = nullptr;
  if (!::CreatePipe(&in_read, &in_write, nullptr, kPtyPipeBuffer)) {
    return std::unexpected(step_failed("CreatePipe", win::last_error()));
  }
  OwnedFd console_in(win::fd_of(in_read));
  auto parts = std::make_unique<Parts>();
  parts->input.reset(win::fd_of(in_write));
  if (!::CreatePipe(&out_read, &out_write, nullptr, kPtyPipeBuffer)) {
    return std::unexpected(step_failed("CreatePipe", win::last_error()));
  }
  OwnedFd console_out(win::fd_of(out_write));
  parts->output.reset(win::fd_of(out_read));

  // Flags 0: inheriting the cursor would have the console ask this side
  // for the cursor position before it draws anything.
  HRESULT hr = ::CreatePseudoConsole(console_size(rows, cols), in_read, out_write, 0, &parts->console);
  if (FAILED(hr)) {
    parts->console = nullptr;
    return std::unexpected(step_failed("CreatePseudoConsole", win::error_code(static_cast<DWORD>(hr))));
  }
  // The console holds its own ends now. Holding the output's write end here
  // would keep the output from ever ending.
  return PtyTerminal(std::move(parts));
}

std::expected<std::shared_ptr<PtyChild>, std::string> PtyTerminal::start(const PtyProgram& launch) {
  if (parts_->started) return std::unexpected(std::string("the terminal's program was already started"));
  if (parts_->console == nullptr) return std::unexpected(std::string("the terminal is closed"));
  if (auto bad = unpassable_field(launch)) return std::unexpected(std::move(*bad));

  std::wstring cwd;
  if (launch.cwd) {
    cwd = win::widen(*launch.cwd);
    std::error_code ec;
    if (!std::filesystem::is_directory(std::filesystem::path(cwd), ec)) {
      if (!ec) ec = win::error_code(ERROR_DIRECTORY);
      return std::unexpected("chdir " + *launch.cwd + ": " + ec.message());
    }
  }

  HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
  if (job == nullptr) return std::unexpected(step_failed("CreateJobObject", win::last_error()));
  OwnedFd job_owned(win::fd_of(job));
  // Closing the last handle to the job ends whatever still runs in it: a
  // dropped child leaves nothing behind.
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    return std::unexpected(step_failed("SetInformationJobObject", win::last_error()));
  }

  SIZE_T attr_size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
  std::vector<unsigned char> attr_buf(attr_size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
  if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size)) {
    return std::unexpected(step_failed("InitializeProcThreadAttributeList", win::last_error()));
  }
  struct AttrsDone {
    LPPROC_THREAD_ATTRIBUTE_LIST a;
    ~AttrsDone() { ::DeleteProcThreadAttributeList(a); }
  } attrs_done{attrs};
  if (!::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_PSEUDOCONSOLE, parts_->console,
                                   sizeof(parts_->console), nullptr, nullptr)) {
    return std::unexpected(step_failed("UpdateProcThreadAttribute", win::last_error()));
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.lpAttributeList = attrs;
  std::wstring cmdline = win::command_line(launch.program, launch.args);
  std::wstring env = win::environment_block(launch.env);
  PROCESS_INFORMATION pi{};
  // Suspended until it is in the job, so nothing it starts escapes it.
  if (!::CreateProcessW(nullptr, cmdline.data(), nullptr, nullptr, FALSE,
                        EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED,
                        env.data(), launch.cwd ? cwd.c_str() : nullptr, &si.StartupInfo, &pi)) {
    return std::unexpected("exec " + launch.program + ": " + win::last_error().message());
  }
  OwnedFd process(win::fd_of(pi.hProcess));
  OwnedFd thread(win::fd_of(pi.hThread));
  if (!::AssignProcessToJobObject(job, pi.hProcess)) {
    std::error_code ec = win::last_error();
    ::TerminateProcess(pi.hProcess, kKilledExitCode);
    ::WaitForSingleObject(pi.hProcess, INFINITE);
    return std::unexpected(step_failed("AssignProcessToJobObject", ec));
  }
  if (::ResumeThread(pi.hThread) == static_cast<DWORD>(-1)) {
    std::error_code ec = win::last_error();
    ::TerminateJobObject(job, kKilledExitCode);
    ::WaitForSingleObject(pi.hProcess, INFINITE);
    return std::unexpected(step_failed("ResumeThread", ec));
  }
  parts_->started = true;
  return std::make_shared<PtyChild>(pi.dwProcessId, std::move(process), std::move(job_owned));
}

namespace {

std::expected<OwnedFd, std::error_code> duplicate(const OwnedFd& fd) {
  HANDLE copy = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), pty_handle(fd), ::GetCurrentProcess(), &copy, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
    return std::unexpected(win::last_error());
  }
  return OwnedFd(win::fd_of(copy));
}

}  // namespace

std::expected<OwnedFd, std::error_code> PtyTerminal::input() const { return duplicate(parts_->input); }

std::expected<OwnedFd, std::error_code> PtyTerminal::output() const { return duplicate(parts_->output); }

std::error_code PtyTerminal::resize(std::uint16_t rows, std::uint16_t cols) {
  if (parts_->console == nullptr) return {};
  HRESULT hr = ::ResizePseudoConsole(parts_->console, console_size(rows, cols));
  if (FAILED(hr)) return win::error_code(static_cast<DWORD>(hr));
  return {};
}

void PtyTerminal::close_after_exit() {
  if (parts_->console == nullptr) return;
  ::ClosePseudoConsole(parts_->console);
  parts_->console = nullptr;
}

PtyChild::~PtyChild() {
  std::lock_guard lock(mu_);
  // The job's handle closes with the child: that ends whatever still runs.
  if (!status_ && job_) ::TerminateJobObject(pty_handle(job_), kKilledExitCode);
}

void PtyChild::kill_group() {
  std::lock_guard lock(mu_);
  if (status_ || !job_) return;
  ::TerminateJobObject(pty_handle(job_), kKilledExitCode);
}

void PtyChild::hang_up_group() {}

std::expected<int, std::error_code> PtyChild::wait() {
  {
    std::lock_guard lock(mu_);
    if (status_) return *status_;
  }
  // Made from a bare pid (the POSIX form): nothing to wait on here.
  if (!process_) return std::unexpected(std::make_error_code(std::errc::no_such_process));
  // The process handle stays open until the child is dropped, so waiting
  // without the lock is safe and kill_group can run meanwhile.
  if (::WaitForSingleObject(pty_handle(process_), INFINITE) != WAIT_OBJECT_0) {
    return std::unexpected(win::last_error());
  }
  DWORD code = 0;
  if (!::GetExitCodeProcess(pty_handle(process_), &code)) return std::unexpected(win::last_error());
  std::lock_guard lock(mu_);
  if (!status_) status_ = static_cast<int>(code);
  return *status_;
}

}  // namespace qev::platform
