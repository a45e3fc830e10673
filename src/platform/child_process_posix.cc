/*
 * Starts a program with its standard input and output on pipes, then signals and reaps it through
 * its pid. The first successful waitpid stores the exit code in exit_code_, and from then on the
 * other methods answer from that field instead of using the pid, which the system may have given
 * to another process. A moved-from object has pid 0, so dropping it touches no process. Dropping
 * an object whose child was not reaped kills the child and blocks until it is gone.
 */
#include "platform/child_process.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

#include "platform/spawn_posix.h"

namespace qev::platform {
namespace {

pid_t os_pid(std::uint32_t pid) { return static_cast<pid_t>(pid); }

std::error_code errno_code(int err) { return {err, std::system_category()}; }

}  // namespace

// A program ended by SIGKILL (9) gives 137, one that returned 3 gives 3. A status that is neither
// is passed through unchanged.
int exit_code_from_wait_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return status;
}

std::optional<int> signal_from_wait_status(int status) {
  if (WIFSIGNALED(status)) return WTERMSIG(status);
  return std::nullopt;
}

std::expected<ChildProcess, std::error_code> ChildProcess::spawn_piped(
    const std::string& program, const std::vector<std::string>& args) {
  int in[2];
  int out[2];
  // O_CLOEXEC is set as the pipe is created, so a program started on another thread at that moment
  // cannot inherit an end and hold the pipe open.
  if (::pipe2(in, O_CLOEXEC) != 0) return std::unexpected(errno_code(errno));
  OwnedFd in_read(in[0]), in_write(in[1]);
  if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected(errno_code(errno));
  OwnedFd out_read(out[0]), out_write(out[1]);

  SpawnObjects so;
  // The posix_spawn functions return their error code instead of setting errno, hence rc here and
  // errno for pipe2.
  if (int rc = posix_spawn_file_actions_init(&so.actions)) return std::unexpected(errno_code(rc));
  so.actions_ok = true;
  if (int rc = posix_spawnattr_init(&so.attr)) return std::unexpected(errno_code(rc));
  so.attr_ok = true;

  // The child ends of the pipes become 0 and 1 (dup2 clears close-on-exec);
  // everything above 2 is closed, whatever another part of the process left
  // open without close-on-exec.
  int rc = posix_spawn_file_actions_adddup2(&so.actions, in_read.get(), 0);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&so.actions, out_write.get(), 1);
  // File actions run in the order they were added. Closing from 3 upwards has to come last, or the
  // pipe ends would be gone before dup2 copies them.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&so.actions, 3);
  if (rc != 0) return std::unexpected(errno_code(rc));

  // The broker may ignore SIGPIPE for itself; the binary gets the default
  // action for it and for every other signal, with nothing blocked.
  sigset_t all = every_signal();
  sigset_t none;
  sigemptyset(&none);
  rc = posix_spawnattr_setsigdefault(&so.attr, &all);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&so.attr, &none);
  // The signal set and the mask take effect only when their flags are set here.
  if (rc == 0) rc = posix_spawnattr_setflags(&so.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  if (rc != 0) return std::unexpected(errno_code(rc));

  // The entries point into program and args, which outlive the call; the list must end with a null
  // pointer.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  rc = posix_spawnp(&pid, program.c_str(), &so.actions, &so.attr, argv.data(), environ);
  if (rc != 0) return std::unexpected(errno_code(rc));
  // Only the parent's ends move into the object. The child's ends must not stay open here, or
  // reading the child's output would never reach its end.
  return ChildProcess(pid, std::move(in_write), std::move(out_read));
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, 0u)),
      exit_code_(other.exit_code_),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // The old child must be dealt with before pid_ is overwritten, since nothing else would
    // remember it.
    reap_on_drop();
    pid_ = std::exchange(other.pid_, 0u);
    exit_code_ = other.exit_code_;
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
  }
  return *this;
}

ChildProcess::~ChildProcess() { reap_on_drop(); }

void ChildProcess::reap_on_drop() {
  if (pid_ == 0 || exit_code_) return;
  ::kill(os_pid(pid_), SIGKILL);
  int status = 0;
  // A signal handler can interrupt the wait, so EINTR means try again.
  while (::waitpid(os_pid(pid_), &status, 0) < 0 && errno == EINTR) {
  }
  exit_code_ = exit_code_from_wait_status(status);
}

std::expected<std::optional<int>, std::error_code> ChildProcess::try_wait() {
  if (exit_code_) return exit_code_;
  int status;
  for (;;) {
    pid_t r = ::waitpid(os_pid(pid_), &status, WNOHANG);
    // With WNOHANG, 0 means the child exists but has not ended.
    if (r == 0) return std::nullopt;
    if (r == os_pid(pid_)) {
      exit_code_ = exit_code_from_wait_status(status);
      return exit_code_;
    }
    if (errno != EINTR) return std::unexpected(errno_code(errno));
  }
}

std::error_code ChildProcess::kill() {
  // Until it is reaped, an ended child keeps its pid, so signalling before that point cannot reach
  // a stranger.
  if (exit_code_) return {};
  if (::kill(os_pid(pid_), SIGKILL) != 0) return errno_code(errno);
  return {};
}

std::error_code ChildProcess::terminate() {
  if (exit_code_) return {};
  if (::kill(pid_, SIGTERM) != 0) return errno_code(errno);
  return {};
}

// The object's own stdin_ stays open during the wait. A child that reads its input to the end
// finishes only if the caller took that end and closed it first.
std::expected<int, std::error_code> ChildProcess::wait() {
  if (exit_code_) return *exit_code_;
  int status;
  for (;;) {
    if (::waitpid(os_pid(pid_), &status, 0) == os_pid(pid_)) {
      exit_code_ = exit_code_from_wait_status(status);
      return *exit_code_;
    }
    if (errno != EINTR) return std::unexpected(errno_code(errno));
  }
}

}  // namespace qev::platform
