// POSIX pseudo-terminals: opening a pair, starting a program as the leader
// of a new session on the slave side, and a child handle that reaps once.
//
// Every descriptor made here is close-on-exec from the moment it exists, so
// a spawn running at the same time on another thread never inherits our
// slave (which would keep the master from seeing end of output).
#pragma once

#include <cstdint>
#include <expected>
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

// Starts `launch` with `slave` as its standard input, output and error and as
// the controlling terminal of a new session (setsid + TIOCSCTTY); the child
// leads its own process group. Signals are reset to their defaults and
// unblocked in the child. A failing chdir or exec is reported back before
// this returns (through a close-on-exec pipe), and the failed child is
// reaped. Error: "chdir <folder>: <text>" or "exec <program>: <text>" or the
// failing step's text.
std::expected<std::uint32_t, std::string> spawn_on_pty_slave(int slave_fd, const PtyProgram& launch);

// A child that leads its own process group. Safe to use from several
// threads: one can block in wait while another calls kill_group.
class PtyChild {
 public:
  explicit PtyChild(std::uint32_t pid) : pid_(pid) {}
  PtyChild(const PtyChild&) = delete;
  PtyChild& operator=(const PtyChild&) = delete;
  // Kills the group and reaps the child unless that already happened.
  ~PtyChild();

  std::uint32_t pid() const { return pid_; }

  // SIGKILL to the whole process group. Nothing once the child is reaped, so
  // a recycled pid is never signalled.
  void kill_group();

  // Blocks until the child ends and returns its raw wait status. The child
  // is reaped once; later calls return the same status at once.
  std::expected<int, std::error_code> wait();

 private:
  const std::uint32_t pid_;
  std::mutex mu_;  // guards status_, orders the reap against kill_group
  std::optional<int> status_;
};

}  // namespace qev::platform
