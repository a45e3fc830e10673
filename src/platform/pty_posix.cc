#include "platform/pty.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string_view>

#include <fmt/format.h>

extern char** environ;

#include "platform/spawn_posix.h"

namespace qev::platform {
namespace {

pid_t to_os_pid(std::uint32_t pid) { return static_cast<pid_t>(pid); }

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
  // Everything the child needs is built here.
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

  // The slave is opened again in the child, by name: a session leader
  // without a controlling terminal that opens a terminal (without
  // O_NOCTTY) gets it as its controlling terminal, as TIOCSCTTY would give.
  char slave_name[128];
  if (int rc = ::ttyname_r(slave_fd, slave_name, sizeof slave_name); rc != 0) {
    return std::unexpected(step_failed("ttyname", rc));
  }

  // The folder is opened here, so that a missing or unreachable one is told
  // apart from a failed exec; the child only changes into it.
  OwnedFd dir;
  if (launch.cwd) {
    dir = OwnedFd(::open(launch.cwd->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return std::unexpected(fmt::format("chdir {}: {}", *launch.cwd, errno_text(errno)));
  }

  // posix_spawn starts the child without copying this process's address
  // space (glibc clones with a shared one and waits for the exec), so the
  // cost of a spawn does not grow with the broker's threads and sessions.
  // The child leads a new session; it changes folder, closes everything this
  // process holds above 2 (whatever opened it without close-on-exec), opens
  // the slave as 0 and copies it to 1 and 2. Every signal gets its default
  // action and none is blocked.
  SpawnObjects so;
  if (int rc = posix_spawn_file_actions_init(&so.actions)) {
    return std::unexpected(step_failed("spawn setup", rc));
  }
  so.actions_ok = true;
  if (int rc = posix_spawnattr_init(&so.attr)) return std::unexpected(step_failed("spawn setup", rc));
  so.attr_ok = true;
  int rc = 0;
  if (dir) rc = posix_spawn_file_actions_addfchdir_np(&so.actions, dir.get());
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&so.actions, 3);
  if (rc == 0) rc = posix_spawn_file_actions_addopen(&so.actions, 0, slave_name, O_RDWR, 0);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&so.actions, 0, 1);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&so.actions, 0, 2);
  sigset_t all = every_signal(), none;
  sigemptyset(&none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&so.attr, &all);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&so.attr, &none);
  if (rc == 0) {
    rc = posix_spawnattr_setflags(&so.attr,
                                  POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  if (rc != 0) return std::unexpected(step_failed("spawn setup", rc));

  // A failure in the child comes back as its errno, and the child is reaped.
  pid_t pid = -1;
  rc = ::posix_spawn(&pid, path->c_str(), &so.actions, &so.attr, argv.data(), envp.data());
  if (rc == 0) return static_cast<std::uint32_t>(pid);
  // The folder was reachable when it was opened; when it is not searchable
  // now, the change into it is what failed.
  if (dir && ::faccessat(dir.get(), ".", X_OK, AT_EACCESS) != 0) {
    return std::unexpected(fmt::format("chdir {}: {}", *launch.cwd, errno_text(rc)));
  }
  return std::unexpected(fmt::format("exec {}: {}", launch.program, errno_text(rc)));
}

PtyChild::~PtyChild() {
  std::lock_guard lock(mu_);
  if (status_) return;
  ::kill(-to_os_pid(pid_), SIGKILL);
  int status = 0;
  while (::waitpid(to_os_pid(pid_), &status, 0) < 0 && errno == EINTR) {
  }
}

void PtyChild::kill_group() {
  std::lock_guard lock(mu_);
  if (status_) return;
  // The child is a session leader, so its pid names its process group. Not
  // reaped yet, so the pid cannot have been reused.
  ::kill(-to_os_pid(pid_), SIGKILL);
}

void PtyChild::hang_up_group() {
  std::lock_guard lock(mu_);
  if (status_) return;
  ::kill(-to_os_pid(pid_), SIGHUP);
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
      r = ::waitpid(to_os_pid(pid_), &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r != to_os_pid(pid_)) return std::unexpected(std::error_code(errno, std::system_category()));
    status_ = status;
  }
  return *status_;
}

}  // namespace qev::platform
