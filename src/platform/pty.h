// Pseudo-terminals. PtyTerminal starts a program on a terminal of its own
// on either system (a pseudo-terminal pair on POSIX, a pseudo console on
// Windows); open_pty, set_pty_size and spawn_on_pty_slave are the POSIX
// steps it is made of. PtyChild is the started program, reaped once.
//
// Every descriptor made here is close-on-exec from the moment it exists, so
// a spawn running at the same time on another thread never inherits our
// slave (which would keep the master from seeing end of output).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/owned_fd.h"

namespace qev::platform {

struct PtyPair {
  OwnedFd master;
  OwnedFd slave;
};

// Opens a pair (posix_openpt) at `rows` x `cols`, pixel sizes 0. The slave's
// line discipline is canonical with echo, CR-to-NL on input and NL-to-CRNL on
// output, so a line typed with "\r" reaches a line-reading program; there is
// no XON/XOFF flow control (ctrl+s and ctrl+q are ordinary input). Error: the
// failing step and the system's text.
std::expected<PtyPair, std::string> open_pty(std::uint16_t rows, std::uint16_t cols);

// Changes the terminal size seen through `fd` (master or slave).
std::error_code set_pty_size(int fd, std::uint16_t rows, std::uint16_t cols);

struct PtyProgram {
  std::string program;  // a path, or a bare name looked up in PATH
  std::vector<std::string> args;  // after argv[0], which is `program`
  std::optional<std::string> cwd;
  // Set on top of this process's environment; a name given twice keeps the
  // last value.
  std::vector<std::pair<std::string, std::string>> env;
};

// Why `launch` cannot be handed to the system whole: the system takes each
// text as a string that ends at a NUL byte, so a program, argument, folder
// or environment name or value holding one would be cut short without a
// word, and an environment name that is empty or holds '=' would set
// another variable. The text names the field ("argument 2 holds a NUL
// byte"); nothing when every field can be passed. PtyTerminal::start
// refuses such a program with this text.
std::optional<std::string> unpassable_field(const PtyProgram& launch);

// Starts `launch` with `slave` as its standard input, output and error and as
// the controlling terminal of a new session; the child leads its own process
// group and holds no other descriptor of this process. The slave must not be
// the controlling terminal of another session (a fresh pair's never is).
// Signals are reset to their defaults and unblocked in the child. The child
// is started without a copy of this process's address space, so a spawn
// costs the same however many threads and sessions this process has. A
// failing chdir or exec is reported before this returns, and the failed
// child is reaped. Error: "chdir <folder>: <text>" or "exec <program>:
// <text>" or the failing step's text.
std::expected<std::uint32_t, std::string> spawn_on_pty_slave(int slave_fd, const PtyProgram& launch);

// A child that leads its own process group. Safe to use from several
// threads: one can block in wait while another calls kill_group.
class PtyChild {
 public:
  explicit PtyChild(std::uint32_t pid) : pid_(pid) {}
  // Windows: the process and the job object that holds it and everything
  // it starts.
  PtyChild(std::uint32_t pid, OwnedFd process, OwnedFd job)
      : pid_(pid), process_(std::move(process)), job_(std::move(job)) {}
  PtyChild(const PtyChild&) = delete;
  PtyChild& operator=(const PtyChild&) = delete;
  // Kills the group and reaps the child unless that already happened.
  ~PtyChild();

  std::uint32_t pid() const { return pid_; }

  // SIGKILL to the whole process group. Nothing once the child is reaped, so
  // a recycled pid is never signalled. Windows: ends every process of the
  // job with the exit code kKilledExitCode.
  void kill_group();

  // SIGHUP to the whole process group, as a terminal that hangs up sends:
  // a request to end, which a program may catch or ignore. Nothing once the
  // child is reaped. Windows: nothing (a job has no request its processes
  // could answer); kill_group ends them.
  void hang_up_group();

  // Blocks until the child ends and returns its raw wait status (Windows:
  // its exit code). The child is reaped once; later calls return the same
  // status at once.
  std::expected<int, std::error_code> wait();

 private:
  const std::uint32_t pid_;
  std::mutex mu_;  // guards status_, orders the reap against kill_group
  std::optional<int> status_;
  OwnedFd process_;  // Windows only
  OwnedFd job_;      // Windows only
};

// The exit code of a program killed on Windows: what a POSIX shell reports
// for SIGKILL (128 + 9), so a killed program ends alike on both systems.
inline constexpr int kKilledExitCode = 137;

// A terminal with one program started on it, the same on both systems: a
// pseudo-terminal pair on POSIX; on Windows a pseudo console (created with
// no flags) with a pipe for its input and one for its output, the program
// started with the pseudo-console attribute and empty standard handles in a
// job object that ends with the last handle to it.
class PtyTerminal {
 public:
  // Opens a terminal at `rows` x `cols`. Error: the failing step and the
  // system's text.
  static std::expected<PtyTerminal, std::string> open(std::uint16_t rows, std::uint16_t cols);

  PtyTerminal(PtyTerminal&&) noexcept;
  PtyTerminal& operator=(PtyTerminal&&) noexcept;
  ~PtyTerminal();

  // Starts `launch` on the terminal (once) and keeps no handle on the
  // terminal's program side, so its output ends once the program and what
  // it started are gone (Windows: once close_after_exit has run as well).
  // Errors as spawn_on_pty_slave's.
  std::expected<std::shared_ptr<PtyChild>, std::string> start(const PtyProgram& launch);

  // A handle of its own, not inherited by children, on the program's input
  // (written to) and on its output (read from). On POSIX both are the
  // master, so making one non-blocking makes both so.
  std::expected<OwnedFd, std::error_code> input() const;
  std::expected<OwnedFd, std::error_code> output() const;

  // Changes the size the program sees. Nothing once the terminal is closed.
  std::error_code resize(std::uint16_t rows, std::uint16_t cols);

  // Called once the program has ended. Windows closes the pseudo console,
  // which then writes what it still holds and ends the output; POSIX needs
  // nothing (the output ends when the last holder of the slave closes it).
  void close_after_exit();

 private:
  struct Parts;
  explicit PtyTerminal(std::unique_ptr<Parts> parts);
  std::unique_ptr<Parts> parts_;
};

}  // namespace qev::platform
