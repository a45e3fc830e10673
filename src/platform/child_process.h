// Child processes with piped standard input and output.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/owned_fd.h"

namespace qev::platform {

// The exit code a wait status stands for: the program's own status, or
// 128 + the signal number for a program ended by a signal (as shells do).
int exit_code_from_wait_status(int status);

// The signal that ended the program a wait status stands for, if one did
// (never on Windows, whose wait status is the exit code).
std::optional<int> signal_from_wait_status(int status);

// A started child process. Its pid is reaped exactly once (by wait or
// try_wait); kill never signals a pid that has already been reaped, so it
// cannot hit an unrelated process that reused the number.
class ChildProcess {
 public:
  // Starts `program` (looked up in PATH when it holds no '/') with `args`,
  // standard input and output connected to pipes, standard error inherited,
  // the broker's working folder and environment. In the child SIGPIPE and
  // every other signal have their default action and no signal is blocked;
  // no descriptor other than 0, 1 and 2 is passed on. The error is the one
  // that starting the program reported (ENOENT, EACCES, ...).
  //
  // Windows: the command line quotes each argument so the C runtime's rules
  // give it back unchanged; the program is looked up as CreateProcessW does.
  // Only the child's standard handles are inherited. kill() and terminate()
  // end the process with the exit codes 137 and 143, which POSIX shells
  // report for SIGKILL and SIGTERM.
  static std::expected<ChildProcess, std::error_code> spawn_piped(
      const std::string& program, const std::vector<std::string>& args = {});

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // A child that was never reaped is killed and reaped here: no zombie.
  ~ChildProcess();

  std::uint32_t pid() const { return pid_; }

  // The parent's ends of the pipes; each can be taken once (then invalid).
  OwnedFd take_stdin() { return std::move(stdin_); }
  OwnedFd take_stdout() { return std::move(stdout_); }

  // The exit code when the child has ended (reaping it), nothing while it
  // runs. After a reap it keeps returning the same code.
  std::expected<std::optional<int>, std::error_code> try_wait();

  // Sends SIGKILL. Success without a signal once the child has been reaped.
  std::error_code kill();

  // Asks the child to end (SIGTERM). Success without a signal once reaped.
  std::error_code terminate();

  // Blocks until the child ends; its exit code.
  std::expected<int, std::error_code> wait();

 private:
  ChildProcess(std::uint32_t pid, OwnedFd in, OwnedFd out) : pid_(pid), stdin_(std::move(in)), stdout_(std::move(out)) {}
  void reap_on_drop();

  std::uint32_t pid_ = 0;  // 0 once moved from
  std::optional<int> exit_code_;  // set once reaped
  OwnedFd stdin_;
  OwnedFd stdout_;
  OwnedFd process_;  // Windows: the process handle, kept until the child goes
};

}  // namespace qev::platform
