#include "platform/pty.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <string_view>

#include <fmt/format.h>

extern char** environ;

namespace qev::platform {
namespace {

pid_t os_pid(std::uint32_t pid) { return static_cast<pid_t>(pid); }

std::string errno_text(int err) { return std::error_code(err, std::system_category()).message(); }

std::string step_failed(std::string_view step, int err) {
  return fmt::format("{}: {}", step, errno_text(err));
}

// The file `program` names when it is started: as given when it holds a
// '/', else the first executable file of that name in PATH.
std::optional<std::string> find_executable(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  if (program.empty()) return std::nullopt;
  const char* path = ::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string_view rest(path);
  for (;;) {
    std::size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    std::string candidate = dir.empty() ? program : fmt::format("{}/{}", dir, program);
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

// What a failed child writes back before it exits.
struct ChildFailure {
  std::int32_t step;  // kStepChdir or kStepExec
  std::int32_t err;
};
constexpr std::int32_t kStepSetup = 0;
constexpr std::int32_t kStepChdir = 1;
constexpr std::int32_t kStepExec = 2;

[[noreturn]] void child_fail(int pipe_fd, std::int32_t step) {
  ChildFailure f{step, errno};
  ssize_t ignored = ::write(pipe_fd, &f, sizeof f);
  (void)ignored;
  ::_exit(127);
}

// Runs in the forked child: only async-signal-safe calls from here on.
[[noreturn]] void run_child(int slave, int pipe_fd, const char* path, char* const* argv,
                            char* const* envp, const char* cwd) {
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    ::sigaction(sig, &sa, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  // Keep both descriptors clear of 0, 1 and 2, which the dup2 calls below
  // overwrite (and a dup2 onto itself would keep close-on-exec set).
  if (pipe_fd < 3) pipe_fd = ::fcntl(pipe_fd, F_DUPFD_CLOEXEC, 3);
  if (slave < 3) slave = ::fcntl(slave, F_DUPFD_CLOEXEC, 3);
  if (pipe_fd < 0 || slave < 0) ::_exit(127);

  if (::setsid() < 0) child_fail(pipe_fd, kStepSetup);
  if (::ioctl(slave, TIOCSCTTY, 0) < 0) child_fail(pipe_fd, kStepSetup);
  for (int target = 0; target < 3; ++target) {
    if (::dup2(slave, target) < 0) child_fail(pipe_fd, kStepSetup);
  }
  // Whatever else this process holds, possibly opened by code that did not
  // ask for close-on-exec, must not reach the program.
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  if (cwd != nullptr && ::chdir(cwd) < 0) child_fail(pipe_fd, kStepChdir);
  ::execve(path, argv, envp);
  child_fail(pipe_fd, kStepExec);
}

}  // namespace

std::expected<PtyPair, std::string> open_pty(std::uint16_t rows, std::uint16_t cols) {
  OwnedFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master) return std::unexpected(step_failed("posix_openpt", errno));
  if (::grantpt(master.get()) != 0) return std::unexpected(step_failed("grantpt", errno));
  if (::unlockpt(master.get()) != 0) return std::unexpected(step_failed("unlockpt", errno));
  char name[128];
  if (int rc = ::ptsname_r(master.get(), name, sizeof name); rc != 0) {
    return std::unexpected(step_failed("ptsname", rc));
  }
  OwnedFd slave(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!slave) return std::unexpected(step_failed(fmt::format("open {}", name), errno));

  struct termios t;
  if (::tcgetattr(slave.get(), &t) != 0) return std::unexpected(step_failed("tcgetattr", errno));
  // No XON/XOFF flow control: a ctrl+s typed by a client or sent by a
  // translation binary reaches the program as a byte instead of freezing
  // the session's output until a ctrl+q.
  t.c_iflag |= ICRNL | IUTF8;
  t.c_iflag &= ~(INLCR | IGNCR | IXON | IXOFF);
  t.c_oflag |= OPOST | ONLCR;
  t.c_lflag |= ICANON | ECHO | ECHOE | ECHOK | ISIG | IEXTEN;
  if (::tcsetattr(slave.get(), TCSANOW, &t) != 0) {
    return std::unexpected(step_failed("tcsetattr", errno));
  }
  if (std::error_code ec = set_pty_size(master.get(), rows, cols)) {
    return std::unexpected(fmt::format("set size: {}", ec.message()));
  }
  return PtyPair{std::move(master), std::move(slave)};
}

std::error_code set_pty_size(int fd, std::uint16_t rows, std::uint16_t cols) {
  struct winsize ws {};
  ws.ws_row = rows;
  ws.ws_col = cols;
  if (::ioctl(fd, TIOCSWINSZ, &ws) != 0) return {errno, std::system_category()};
  return {};
}

std::expected<std::uint32_t, std::string> spawn_on_pty_slave(int slave_fd, const PtyProgram& launch) {
  // Everything the child needs is built here: after fork only
  // async-signal-safe calls are allowed.
  std::optional<std::string> path = find_executable(launch.program);
  if (!path) return std::unexpected(fmt::format("exec {}: {}", launch.program, errno_text(ENOENT)));

  std::vector<std::string> argv_store;
  argv_store.push_back(launch.program);
  argv_store.insert(argv_store.end(), launch.args.begin(), launch.args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  // This process's environment, then the overrides (last one wins). Keys
  // keep their first position so the child sees a stable order.
  std::vector<std::string> env_store;
  std::map<std::string, std::size_t, std::less<>> index;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::string key(entry.substr(0, entry.find('=')));
    if (index.contains(key)) continue;
    index.emplace(key, env_store.size());
    env_store.emplace_back(entry);
  }
  for (const auto& [key, value] : launch.env) {
    std::string entry = fmt::format("{}={}", key, value);
    if (auto it = index.find(key); it != index.end()) {
      env_store[it->second] = std::move(entry);
    } else {
      index.emplace(key, env_store.size());
      env_store.push_back(std::move(entry));
    }
  }
  std::vector<char*> envp;
  for (std::string& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(step_failed("pipe", errno));
  OwnedFd report_read(fds[0]), report_write(fds[1]);

  // Signals stay blocked across fork so that no handler of ours runs in the
  // child before it has reset them.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = ::fork();
  if (pid == 0) {
    run_child(slave_fd, report_write.get(), path->c_str(), argv.data(), envp.data(),
              launch.cwd ? launch.cwd->c_str() : nullptr);
  }
  int fork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return std::unexpected(step_failed("fork", fork_errno));
  report_write.reset();

  // The pipe closes at a successful exec; a failure arrives as one record.
  ChildFailure failure{};
  ssize_t n;
  do {
    n = ::read(report_read.get(), &failure, sizeof failure);
  } while (n < 0 && errno == EINTR);
  if (n == 0) return static_cast<std::uint32_t>(pid);

  int status;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (n != static_cast<ssize_t>(sizeof failure)) {
    return std::unexpected(fmt::format("exec {}: the child failed before it started", launch.program));
  }
  switch (failure.step) {
    case kStepChdir:
      return std::unexpected(fmt::format("chdir {}: {}", *launch.cwd, errno_text(failure.err)));
    case kStepExec:
      return std::unexpected(fmt::format("exec {}: {}", launch.program, errno_text(failure.err)));
    default:
      return std::unexpected(step_failed("terminal setup", failure.err));
  }
}

PtyChild::~PtyChild() {
  std::lock_guard lock(mu_);
  if (status_) return;
  ::kill(-os_pid(pid_), SIGKILL);
  int status = 0;
  while (::waitpid(os_pid(pid_), &status, 0) < 0 && errno == EINTR) {
  }
}

void PtyChild::kill_group() {
  std::lock_guard lock(mu_);
  if (status_) return;
  // The child is a session leader, so its pid names its process group. Not
  // reaped yet, so the pid cannot have been reused.
  ::kill(-os_pid(pid_), SIGKILL);
}

std::expected<int, std::error_code> PtyChild::wait() {
  {
    std::lock_guard lock(mu_);
    if (status_) return *status_;
  }
  // Wait for the end without reaping, so kill_group can still run meanwhile
  // (taking mu_ briefly) and never signals a recycled pid.
  siginfo_t info;
  for (;;) {
    info = {};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) == 0) break;
    if (errno == EINTR) continue;
    int err = errno;
    std::lock_guard lock(mu_);
    if (status_) return *status_;  // another waiter reaped it
    return std::unexpected(std::error_code(err, std::system_category()));
  }
  std::lock_guard lock(mu_);
  if (!status_) {
    int status;
    pid_t r;
    do {
      r = ::waitpid(os_pid(pid_), &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r != os_pid(pid_)) return std::unexpected(std::error_code(errno, std::system_category()));
    status_ = status;
  }
  return *status_;
}

}  // namespace qev::platform
