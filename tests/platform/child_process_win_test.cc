// Child processes and pipe I/O on Windows, run under wine in CI.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/append_file.h"
#include "platform/child_process.h"
#include "platform/file_ops.h"
#include "platform/handle_io.h"
#include "platform/process.h"
#include "platform/pty.h"

namespace qev::platform {
namespace {

using Clock = std::chrono::steady_clock;
// Bounds the pipe writes below, so a child that stops reading turns into a failed check and not a
// test that hangs.
constexpr auto kChildDeadline = std::chrono::seconds(60);

// Blocks until every write end of the pipe is closed. A read error ends the loop just as end of
// file does, so the caller sees it only as text that is too short.
std::string read_all(const OwnedFd& fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    auto n = read_waiting(fd.get(), buf, sizeof buf);
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

TEST(ChildProcessWin, ArgumentsArriveAsGiven) {
  // Each case is one argument; the child writes each back followed by a
  // zero byte.
  const std::vector<std::string> args = {
      "plain",
      "two words",
      "",
      "tab\there",
      "a \"quoted\" word",
      "\"",
      "ends with a backslash\\",
      "backslashes\\\\ before a quote\\\"",
      "\\\\server\\share\\",
      "C:\\Program Files\\x",
      "trailing space ",
      "\\",
      "\\\"",
      "ünïcödé 日本語",
      "%PATH% & | < > ^",
  };
  std::vector<std::string> child_args = args;
  // The first argument picks the child's mode. It goes into a copy, so `args` can still be
  // compared with the output as it is.
  child_args.insert(child_args.begin(), "args");
  auto child = ChildProcess::spawn_piped(QEV_TEST_CHILD, child_args);
  ASSERT_TRUE(child) << child.error().message();
  OwnedFd out = child->take_stdout();
  // Read to the end before waiting: a child stuck writing to a full pipe would never exit.
  std::string text = read_all(out);
  EXPECT_EQ(child->wait(), 0);
  std::vector<std::string> got;
  // Splits at the zero bytes. For "plain", "two words" and "", the pieces start at 0, 6 and 16;
  // the third has its end at 16 too, which yields the empty argument. Text after the last zero
  // byte fails the assertion.
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\0', start);
    ASSERT_NE(end, std::string::npos) << text;
    got.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  EXPECT_EQ(got, args);
}

TEST(ChildProcessWin, MegabyteThroughANonBlockingPipe) {
  auto child = ChildProcess::spawn_piped(QEV_TEST_CHILD, {"cat"});
  ASSERT_TRUE(child) << child.error().message();
  OwnedFd in = child->take_stdin();
  OwnedFd out = child->take_stdout();
  EXPECT_FALSE(child->take_stdin());
  ASSERT_FALSE(set_nonblocking(in.get()));
  std::string data(1 << 20, '\0');
  // The pattern repeats every 23 bytes, which divides no power of two, so a lost or doubled
  // 4096-byte block shifts the letters after it by two and the comparison notices.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 23);
  std::string echoed;
  // Has to run while the write is going on: the child echoes as it reads, and with nobody draining
  // its output both pipes would fill and the write would stall until the deadline.
  std::thread reader([&] { echoed = read_all(out); });
  size_t written = 0;
  std::error_code ec = write_pipe_until(in.get(), data, Clock::now() + kChildDeadline, &written);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(written, data.size());
  // Gives the child end of file. Until it exits and its output closes, the reader does not return,
  // so this comes before the join.
  in.reset();
  reader.join();
  EXPECT_TRUE(echoed == data) << echoed.size();
  EXPECT_EQ(child->wait(), 0);
  EXPECT_EQ(child->try_wait().value(), std::optional<int>(0));
  EXPECT_FALSE(child->kill());  // ended: nothing to do
}

TEST(ChildProcessWin, KillTryWaitExitCodesAndAGoneReader) {
  auto child = ChildProcess::spawn_piped(QEV_TEST_CHILD, {"pid-and-wait"});
  ASSERT_TRUE(child) << child.error().message();
  EXPECT_EQ(child->try_wait().value(), std::optional<int>());
  EXPECT_TRUE(process_alive(child->pid()));
  EXPECT_FALSE(child->kill());
  EXPECT_EQ(child->wait(), kKilledExitCode);
  // A second wait reports the same code again. Here the status already is the exit code, and a
  // kill shows up as that code and never as a signal.
  EXPECT_EQ(exit_code_from_wait_status(*child->wait()), kKilledExitCode);
  EXPECT_EQ(signal_from_wait_status(*child->wait()), std::nullopt);

  auto exits = ChildProcess::spawn_piped(QEV_TEST_CHILD, {"exit", "9"});
  ASSERT_TRUE(exits);
  OwnedFd in = exits->take_stdin();
  // Once the child has been waited for, its end of the pipe is closed, so the write below cannot
  // slip into the buffer of a live reader.
  EXPECT_EQ(exits->wait(), 9);
  // Its reader has gone: a write fails as a broken pipe, at once.
  ASSERT_FALSE(set_nonblocking(in.get()));
  size_t written = 0;
  EXPECT_EQ(write_pipe_until(in.get(), "x", Clock::now() + kChildDeadline, &written),
            std::errc::broken_pipe);

  // A moved-from child has no process: an error, never a wait on nothing.
  auto running = ChildProcess::spawn_piped(QEV_TEST_CHILD, {"pid-and-wait"});
  ASSERT_TRUE(running);
  ChildProcess moved = std::move(*running);
  auto gone = running->wait();
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), std::errc::no_such_process);
  EXPECT_EQ(running->kill(), std::errc::no_such_process);
  EXPECT_FALSE(moved.kill());
  EXPECT_EQ(moved.wait(), kKilledExitCode);

  auto missing = ChildProcess::spawn_piped("qev-no-such-program");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

TEST(ChildProcessWin, DroppingAChildEndsIt) {
  std::uint32_t pid = 0;
  {
    auto child = ChildProcess::spawn_piped(QEV_TEST_CHILD, {"pid-and-wait"});
    ASSERT_TRUE(child);
    // The pid is copied out because the handle is gone by the time it is checked.
    pid = child->pid();
  }
  EXPECT_FALSE(process_alive(pid));
}

TEST(AppendFileWin, TwoHandlesAppendWholeLinesAndAnUnfinishedLineIsCut) {
  auto dir = std::filesystem::temp_directory_path() /
             ("qev-append-" + std::to_string(current_process_id()));
  std::filesystem::create_directories(dir);
  auto path = dir / "daemon-effects.log";
  {
    auto a = AppendFile::open(path);
    auto b = AppendFile::open(path);
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(a->append_synced("one\n"));
    ASSERT_TRUE(b->append_synced("two\n"));
    // Leaves five bytes with no newline. The cut goes through the other handle, which shows that
    // it works on the file and not on what one handle wrote.
    ASSERT_TRUE(a->append_synced("three\nunfin"));
    auto lines = b->cut_unfinished_line();
    ASSERT_TRUE(lines) << lines.error();
    EXPECT_EQ(lines->text, "one\ntwo\nthree\n");
    EXPECT_EQ(lines->cut, 5u);
    // This handle last wrote past the point of the cut. Its next line must still land at the
    // file's present end, right after "three".
    ASSERT_TRUE(a->append_synced("four\n"));
    auto again = a->cut_unfinished_line();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->text, "one\ntwo\nthree\nfour\n");
    EXPECT_EQ(again->cut, 0u);
  }
  (void)remove_tree(dir);
}

}  // namespace
}  // namespace qev::platform
