#include "platform/child_process.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace qev::platform {
namespace {

std::string read_all(int fd) {
  std::string out;
  char buf[1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

TEST(ChildProcess, PipesStandardInputAndOutput) {
  auto child = ChildProcess::spawn_piped("cat");
  ASSERT_TRUE(child) << child.error().message();
  OwnedFd in = child->take_stdin();
  OwnedFd out = child->take_stdout();
  ASSERT_TRUE(in && out);
  EXPECT_FALSE(child->take_stdin());  // taken once
  ASSERT_EQ(::write(in.get(), "abc\n", 4), 4);
  in.reset();
  EXPECT_EQ(read_all(out.get()), "abc\n");
  EXPECT_EQ(child->wait(), 0);
  EXPECT_EQ(child->wait(), 0);
  EXPECT_EQ(child->try_wait().value(), std::optional<int>(0));
  EXPECT_FALSE(child->kill());  // reaped: nothing is signalled
}

TEST(ChildProcess, TryWaitKillAndExitCodes) {
  auto child = ChildProcess::spawn_piped("sleep", {"1000"});
  ASSERT_TRUE(child);
  EXPECT_EQ(child->try_wait().value(), std::optional<int>());
  EXPECT_FALSE(child->kill());
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::expected<std::optional<int>, std::error_code> code;
  while ((code = child->try_wait()) && !*code && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, std::optional<int>(128 + SIGKILL));

  auto exits = ChildProcess::spawn_piped("/bin/sh", {"-c", "exit 9"});
  ASSERT_TRUE(exits);
  EXPECT_EQ(exits->wait(), 9);
}

TEST(ChildProcess, ChildGetsDefaultSignalsAndNoStrayDescriptor) {
  // This process ignores SIGPIPE, blocks SIGUSR1 and holds a descriptor
  // without close-on-exec; none of that may reach the child.
  struct sigaction ignore {}, old_pipe;
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old_pipe);
  sigset_t usr1, old_mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &usr1, &old_mask);
  OwnedFd stray(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(stray);

  // The shell checks the descriptor, then becomes grep, which reads its own
  // signal state: the shell's would not do, since it blocks every signal for
  // a moment while it starts a command.
  std::string script = "test -e /proc/$$/fd/" + std::to_string(stray.get()) +
                       " && echo leaked || echo clean; exec grep -E '^Sig(Blk|Ign)' /proc/self/status";
  auto child = ChildProcess::spawn_piped("/bin/sh", {"-c", script});
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ASSERT_TRUE(child);
  OwnedFd out = child->take_stdout();
  std::string text = read_all(out.get());
  EXPECT_EQ(child->wait(), 0);
  EXPECT_NE(text.find("SigBlk:\t0000000000000000"), std::string::npos) << text;
  // Every signal has its default action again: SIGPIPE, which we ignore,
  // and the C library's own two (32 and 33).
  std::size_t ign = text.find("SigIgn:\t");
  ASSERT_NE(ign, std::string::npos) << text;
  unsigned long long ignored = std::stoull(text.substr(ign + 8, 16), nullptr, 16);
  EXPECT_EQ(ignored, 0u) << text;
  EXPECT_NE(text.find("clean"), std::string::npos) << text;
}

TEST(ChildProcess, MissingProgramFailsWithoutLeaks) {
  auto child = ChildProcess::spawn_piped("/nonexistent/qev-child");
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error(), std::errc::no_such_file_or_directory);
  auto bare = ChildProcess::spawn_piped("qev-no-such-program");
  ASSERT_FALSE(bare);
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);  // nothing to reap
}

TEST(ChildProcess, DroppingAChildKillsAndReapsIt) {
  pid_t pid;
  {
    auto child = ChildProcess::spawn_piped("sleep", {"1000"});
    ASSERT_TRUE(child);
    pid = child->pid();
  }
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST(ChildProcess, ExitCodeFromWaitStatus) {
  EXPECT_EQ(exit_code_from_wait_status(3 << 8), 3);
  EXPECT_EQ(exit_code_from_wait_status(SIGKILL), 128 + SIGKILL);
}

}  // namespace
}  // namespace qev::platform
