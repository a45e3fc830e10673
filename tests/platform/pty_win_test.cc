// The pseudo console, run under wine in CI. wine gives a program on a
// pseudo console no standard handles, so the programs run behind the test
// child's "console" mode, which opens the console's own. wine's console
// writes more than Windows does (a screen clear, cursor hiding, a title):
// the tests look for the text, not for exact bytes.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "platform/handle_io.h"
#include "platform/process.h"
#include "platform/pty.h"

namespace qev::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kPtyDeadline = 60s;

// Reads a terminal's output on a thread of its own until it ends. Closes
// the terminal before it lets the thread go, so a test that fails half way
// does not hang.
class Output {
 public:
  explicit Output(PtyTerminal& terminal)
      : terminal_(terminal), fd_(terminal.output().value()), thread_([this] { run(); }) {}
  ~Output() {
    terminal_.close_after_exit();
    thread_.join();
  }

  // Waits until the output holds `text`; false after the deadline.
  bool wait_for_text(const std::string& text) {
    std::unique_lock lock(mu_);
    return changed_.wait_until(lock, Clock::now() + kPtyDeadline,
                               [&] { return text_.find(text) != std::string::npos || ended_; }) &&
           text_.find(text) != std::string::npos;
  }
  bool wait_for_end() {
    std::unique_lock lock(mu_);
    return changed_.wait_until(lock, Clock::now() + kPtyDeadline, [&] { return ended_; });
  }
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  void run() {
    char buf[4096];
    for (;;) {
      auto n = read_waiting(fd_.get(), buf, sizeof buf);
      std::lock_guard lock(mu_);
      if (!n || *n == 0) {
        ended_ = true;
        changed_.notify_all();
        return;
      }
      text_.append(buf, *n);
      changed_.notify_all();
    }
  }

  PtyTerminal& terminal_;
  OwnedFd fd_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::string text_;
  bool ended_ = false;
  std::thread thread_;
};

// The program behind the test child's console mode.
PtyProgram on_console(std::vector<std::string> command,
                      std::vector<std::pair<std::string, std::string>> env = {}) {
  command.insert(command.begin(), "console");
  return PtyProgram{QEV_TEST_CHILD, std::move(command), std::nullopt, std::move(env)};
}

TEST(PtyWin, RunsCmdWithItsEnvironmentAndInputAndEndsWithItsExitCode) {
  auto terminal = PtyTerminal::open(24, 80);
  ASSERT_TRUE(terminal) << terminal.error();
  auto child = terminal->start(on_console(
      {"cmd", "/c", "echo qev-hello & echo env=%QEV_PTY_VAR% & set /p LINE= & echo got-%LINE% & exit 3"},
      {{"QEV_PTY_VAR", "from the caller"}}));
  ASSERT_TRUE(child) << child.error();
  EXPECT_NE((*child)->pid(), 0u);
  EXPECT_TRUE(process_alive((*child)->pid()));
  auto input = terminal->input();
  ASSERT_TRUE(input);
  Output out(*terminal);

  EXPECT_TRUE(out.wait_for_text("qev-hello")) << out.text();
  EXPECT_TRUE(out.wait_for_text("env=from the caller")) << out.text();
  ASSERT_FALSE(set_nonblocking(input->get()));
  size_t written = 0;
  ASSERT_FALSE(write_pipe_until(input->get(), "typed line\r", Clock::now() + kPtyDeadline, &written));
  EXPECT_EQ(written, 11u);
  EXPECT_TRUE(out.wait_for_text("got-typed line")) << out.text();

  auto status = (*child)->wait();
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(*status, 3);
  EXPECT_EQ((*child)->wait(), 3);
  // The output ends once the console is closed after the program.
  terminal->close_after_exit();
  EXPECT_TRUE(out.wait_for_end());
}

TEST(PtyWin, KillEndsEverythingTheProgramStartedWithTheKilledCode) {
  auto terminal = PtyTerminal::open(24, 80);
  ASSERT_TRUE(terminal) << terminal.error();
  // The test child in console mode starts a second one: the kill must end
  // both.
  auto child = terminal->start(on_console({QEV_TEST_CHILD, "pid-and-wait"}));
  ASSERT_TRUE(child) << child.error();
  Output out(*terminal);
  ASSERT_TRUE(out.wait_for_text("pid ")) << out.text();
  ASSERT_TRUE(out.wait_for_text("\n")) << out.text();
  std::string text = out.text();
  std::uint32_t grandchild = static_cast<std::uint32_t>(std::stoul(text.substr(text.find("pid ") + 4)));
  EXPECT_TRUE(process_alive(grandchild));

  std::expected<int, std::error_code> waited;
  std::thread waiter([&] { waited = (*child)->wait(); });
  (*child)->kill_group();
  waiter.join();
  ASSERT_TRUE(waited) << waited.error().message();
  EXPECT_EQ(*waited, kKilledExitCode);
  auto deadline = Clock::now() + kPtyDeadline;
  while (process_alive(grandchild) && Clock::now() < deadline) std::this_thread::yield();
  EXPECT_FALSE(process_alive(grandchild));
  (*child)->kill_group();  // after the end: nothing happens
  EXPECT_EQ((*child)->wait(), kKilledExitCode);
  terminal->close_after_exit();
  EXPECT_TRUE(out.wait_for_end());
}

TEST(PtyWin, DroppingTheChildEndsItsProgram) {
  auto terminal = PtyTerminal::open(24, 80);
  ASSERT_TRUE(terminal) << terminal.error();
  auto child = terminal->start(on_console({QEV_TEST_CHILD, "pid-and-wait"}));
  ASSERT_TRUE(child) << child.error();
  Output out(*terminal);
  ASSERT_TRUE(out.wait_for_text("pid ")) << out.text();
  std::uint32_t pid = (*child)->pid();
  child->reset();
  auto deadline = Clock::now() + kPtyDeadline;
  while (process_alive(pid) && Clock::now() < deadline) std::this_thread::yield();
  EXPECT_FALSE(process_alive(pid));
  terminal->close_after_exit();
  EXPECT_TRUE(out.wait_for_end());
}

TEST(PtyWin, ResizeReturnsAndFailedStartsAreReported) {
  auto terminal = PtyTerminal::open(24, 80);
  ASSERT_TRUE(terminal) << terminal.error();
  // wine's console cannot resize (E_NOTIMPL); what matters here is that the
  // call returns, also at a size of zero.
  (void)terminal->resize(30, 100);
  (void)terminal->resize(0, 0);

  auto missing = terminal->start({"qev-no-such-program", {}, std::nullopt, {}});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("exec qev-no-such-program: ")) << missing.error();
  auto bad_dir = terminal->start({"cmd", {}, "Z:\\nonexistent\\qev", {}});
  ASSERT_FALSE(bad_dir);
  EXPECT_TRUE(bad_dir.error().starts_with("chdir Z:\\nonexistent\\qev: ")) << bad_dir.error();

  auto child = terminal->start(on_console({"cmd", "/c", "exit 0"}));
  ASSERT_TRUE(child) << child.error();
  auto again = terminal->start(on_console({"cmd", "/c", "exit 0"}));
  ASSERT_FALSE(again);
  EXPECT_EQ((*child)->wait(), 0);
  terminal->close_after_exit();
  EXPECT_FALSE(terminal->resize(30, 100));  // closed: nothing to resize

  // A child known only by its pid (the POSIX form) cannot be waited for
  // here: an error, not a wait on nothing.
  PtyChild bare((*child)->pid());
  auto waited = bare.wait();
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error(), std::errc::no_such_process);
}

}  // namespace
}  // namespace qev::platform
