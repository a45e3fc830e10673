#include "platform/pty.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace qev::platform {
namespace {

bool cloexec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

// Reads the master until every holder of the slave has closed it (EIO).
std::string read_to_end(int master) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

TEST(Pty, OpensACanonicalEchoingPairAtItsSize) {
  auto pair = open_pty(33, 101);
  ASSERT_TRUE(pair) << pair.error();
  EXPECT_TRUE(cloexec(pair->master.get()));
  EXPECT_TRUE(cloexec(pair->slave.get()));
  termios t;
  ASSERT_EQ(::tcgetattr(pair->slave.get(), &t), 0);
  EXPECT_TRUE(t.c_lflag & ICANON);
  EXPECT_TRUE(t.c_lflag & ECHO);
  EXPECT_TRUE(t.c_iflag & ICRNL);
  EXPECT_TRUE(t.c_oflag & ONLCR);
  EXPECT_FALSE(t.c_iflag & IXON);
  EXPECT_FALSE(t.c_iflag & IXOFF);
  winsize ws;
  ASSERT_EQ(::ioctl(pair->slave.get(), TIOCGWINSZ, &ws), 0);
  EXPECT_EQ(ws.ws_row, 33);
  EXPECT_EQ(ws.ws_col, 101);
  EXPECT_EQ(ws.ws_xpixel, 0);
  EXPECT_FALSE(set_pty_size(pair->master.get(), 5, 6));
  ASSERT_EQ(::ioctl(pair->slave.get(), TIOCGWINSZ, &ws), 0);
  EXPECT_EQ(ws.ws_row, 5);
  EXPECT_EQ(ws.ws_col, 6);
}

TEST(Pty, ChildLeadsASessionOnTheTerminalWithDefaultSignals) {
  auto pair = open_pty(24, 80);
  ASSERT_TRUE(pair);
  // Opened without close-on-exec, as careless code might.
  int stray = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 3);
  struct sigaction ignore {}, old_pipe;
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old_pipe);
  sigset_t usr1, old_mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &usr1, &old_mask);
  // $$ leads its session and group, and the slave is its controlling
  // terminal (/dev/tty opens only then). The signal state is read by grep,
  // which the shell becomes: the shell's own mask would not do, since it
  // blocks every signal for a moment while it starts a command.
  auto pid = spawn_on_pty_slave(
      pair->slave.get(),
      {"/bin/sh",
       {"-c",
        "echo \"ids $(cut -d' ' -f5,6 /proc/$$/stat)\"; "
        "test -e /proc/$$/fd/" + std::to_string(stray) + " || echo no-stray; "
        "test -t 0 && exec 3</dev/tty && echo has-ctty; "
        "exec grep -E '^Sig(Blk|Ign)' /proc/self/status"},
       {},
       {}});
  ::close(stray);
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  ASSERT_TRUE(pid) << pid.error();
  pair->slave.reset();
  PtyChild child(*pid);
  std::string out = read_to_end(pair->master.get());
  auto status = child.wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  std::string me = std::to_string(*pid);
  EXPECT_NE(out.find("ids " + me + " " + me), std::string::npos) << out;
  EXPECT_NE(out.find("SigIgn:\t0000000000000000"), std::string::npos) << out;
  EXPECT_NE(out.find("SigBlk:\t0000000000000000"), std::string::npos) << out;
  EXPECT_NE(out.find("no-stray"), std::string::npos) << out;
  EXPECT_NE(out.find("has-ctty"), std::string::npos) << out;
}

TEST(Pty, ConcurrentWaitersShareOneReap) {
  auto pair = open_pty(24, 80);
  ASSERT_TRUE(pair);
  auto pid = spawn_on_pty_slave(pair->slave.get(), {"sleep", {"1000"}, {}, {}});
  ASSERT_TRUE(pid) << pid.error();
  PtyChild child(*pid);
  std::expected<int, std::error_code> a, b;
  std::thread ta([&] { a = child.wait(); });
  std::thread tb([&] { b = child.wait(); });
  child.kill_group();
  ta.join();
  tb.join();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_TRUE(WIFSIGNALED(*a));
  EXPECT_EQ(WTERMSIG(*a), SIGKILL);
  child.kill_group();  // after the reap: nothing happens
  EXPECT_EQ(child.wait(), *a);
}

TEST(Pty, FailedStartIsReportedAndReaped) {
  auto pair = open_pty(24, 80);
  ASSERT_TRUE(pair);
  auto bad_dir = spawn_on_pty_slave(pair->slave.get(), {"/bin/sh", {}, "/nonexistent/qev", {}});
  ASSERT_FALSE(bad_dir);
  EXPECT_EQ(bad_dir.error(), "chdir /nonexistent/qev: No such file or directory");
  auto bad_exec = spawn_on_pty_slave(pair->slave.get(), {"/dev/null", {}, {}, {}});
  ASSERT_FALSE(bad_exec);
  EXPECT_EQ(bad_exec.error(), "exec /dev/null: Permission denied");
  auto not_dir = spawn_on_pty_slave(pair->slave.get(), {"/bin/sh", {}, "/dev/null", {}});
  ASSERT_FALSE(not_dir);
  EXPECT_EQ(not_dir.error(), "chdir /dev/null: Not a directory");
  if (::geteuid() != 0) {
    // A folder that can be named but not entered: only the change into it,
    // in the child, finds that out.
    char dir[] = "/tmp/qev-pty-test-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    ASSERT_EQ(::chmod(dir, 0), 0);
    auto shut = spawn_on_pty_slave(pair->slave.get(), {"/bin/sh", {}, dir, {}});
    ::rmdir(dir);
    ASSERT_FALSE(shut);
    EXPECT_EQ(shut.error(), std::string("chdir ") + dir + ": Permission denied");
  }
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
}

// A hang-up reaches the whole group as a request a program may answer or
// ignore; the kill then ends what ignored it.
TEST(Pty, HangUpAsksTheGroupAndKillEndsWhatIgnoresIt) {
  struct Case {
    const char* script;
    int signal;  // what ends the shell
  };
  for (const Case& k : {Case{"echo ready; sleep 1000", SIGHUP},
                        Case{"trap '' HUP; echo ready; sleep 1000; :", SIGKILL}}) {
    SCOPED_TRACE(k.script);
    auto pair = open_pty(24, 80);
    ASSERT_TRUE(pair);
    auto pid = spawn_on_pty_slave(pair->slave.get(), {"/bin/sh", {"-c", k.script}, {}, {}});
    ASSERT_TRUE(pid) << pid.error();
    pair->slave.reset();
    // The trap is set once "ready" is out.
    std::string out;
    char buf[256];
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (out.find("ready") == std::string::npos) {
      pollfd p{pair->master.get(), POLLIN, 0};
      ASSERT_LT(std::chrono::steady_clock::now(), until) << out;
      if (::poll(&p, 1, 100) <= 0) continue;
      ssize_t n = ::read(pair->master.get(), buf, sizeof buf);
      ASSERT_GT(n, 0);
      out.append(buf, static_cast<std::size_t>(n));
    }
    PtyChild child(*pid);
    child.hang_up_group();
    if (k.signal == SIGKILL) child.kill_group();
    auto status = child.wait();
    ASSERT_TRUE(status);
    ASSERT_TRUE(WIFSIGNALED(*status));
    EXPECT_EQ(WTERMSIG(*status), k.signal);
    // Nothing of the group is left to hold the terminal: its output ends.
    read_to_end(pair->master.get());
  }
}

TEST(Pty, TextsTheSystemWouldCutOrMisreadAreRefused) {
  using namespace std::string_literals;
  struct Case {
    PtyProgram program;
    const char* why;
  };
  const Case cases[] = {
      {{"/bin/true\0x"s, {}, {}, {}}, "the program holds a NUL byte"},
      {{"/bin/true", {"a", "b\0c"s}, {}, {}}, "argument 2 holds a NUL byte"},
      {{"/bin/true", {}, "/\0tmp"s, {}}, "the working folder holds a NUL byte"},
      {{"/bin/true", {}, {}, {{"A=B", "v"}}}, "the environment name \"A=B\" holds \"=\""},
      {{"/bin/true", {}, {}, {{"A\0B"s, "v"}}}, "an environment name holds a NUL byte"},
      {{"/bin/true", {}, {}, {{"", "v"}}}, "an environment name is empty"},
      {{"/bin/true", {}, {}, {{"A", "v\0w"s}}}, "the value of the environment variable A holds a NUL byte"},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(unpassable_field(k.program), k.why);
    auto terminal = PtyTerminal::open(24, 80);
    ASSERT_TRUE(terminal) << terminal.error();
    auto started = terminal->start(k.program);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), k.why);
  }
  EXPECT_EQ(unpassable_field({"/bin/true", {"a", ""}, "/tmp", {{"A", "b=c"}, {"B", ""}}}), std::nullopt);
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
}

}  // namespace
}  // namespace qev::platform
