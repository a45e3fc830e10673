// The terminal surface on the pseudo console, with the output reader and
// program resolution, run under wine in CI. wine gives a program on a
// pseudo console no standard handles, so programs run behind the test
// child's "console" mode, which opens the console's own; and wine's console
// writes more than Windows does, so the tests look for text, not bytes.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include "platform/file_ops.h"
#include "platform/pty.h"
#include "term/program_resolution.h"
#include "term/pty_surface.h"
#include "term/reader.h"

namespace qev::term {
namespace {

constexpr auto kDeadline = std::chrono::seconds(60);

// What the output reader hands on, and whether it has ended.
class Collected {
 public:
  ChunkSink sink() {
    return [this](std::string_view chunk) {
      std::lock_guard lock(mu_);
      text_.append(chunk);
      changed_.notify_all();
    };
  }
  std::function<void()> on_end() {
    return [this] {
      std::lock_guard lock(mu_);
      ended_ = true;
      changed_.notify_all();
    };
  }
  bool wait_for(const std::string& needle) {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, kDeadline, [&] { return text_.find(needle) != std::string::npos || ended_; });
    return text_.find(needle) != std::string::npos;
  }
  bool wait_ended() {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, kDeadline, [&] { return ended_; });
  }
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::string text_;
  bool ended_ = false;
};

std::string hex(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    out += "0123456789abcdef"[c >> 4];
    out += "0123456789abcdef"[c & 0xf];
  }
  return out;
}

// `command` behind the test child's console mode.
PtyCommand on_console(std::vector<std::string> command) {
  command.insert(command.begin(), "console");
  return PtyCommand{QEV_TEST_CHILD, std::move(command), std::nullopt, {}};
}

class SurfaceWin : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = platform::make_temp_dir("qev-surface-");
    ASSERT_TRUE(made);
    dir_ = *made;
  }
  void TearDown() override {
    (void)platform::remove_tree(dir_);
  }
  std::filesystem::path dir_;
};

TEST_F(SurfaceWin, BatchFileRunsThroughTheCommandInterpreterWithItsInputAndExitCode) {
  const auto& folder = dir_;
  std::ofstream(folder / "hello.bat") << "@echo off\r\n"
                                         "echo bat-says %~1 %QEV_SURFACE_VAR% in %CD%\r\n"
                                         "set /p LINE=\r\n"
                                         "echo got-%LINE%\r\n"
                                         "exit /b 4\r\n";
  // Named without its extension: found through PATHEXT, started by cmd.
  std::string bare = (folder / "hello").string();
  ResolvedCommand resolved = resolve_command(bare);
  std::string bat = (folder / "hello.bat").string();
  ASSERT_EQ(resolved, (ResolvedCommand{"cmd.exe", {"/d", "/c", bat}}));
  EXPECT_EQ(resolve_command("cmd").args, std::vector<std::string>{});
  EXPECT_TRUE(resolve_command("cmd").program.ends_with("cmd.exe") ||
              resolve_command("cmd").program.ends_with("CMD.EXE"))
      << resolve_command("cmd").program;

  std::vector<std::string> args = {resolved.program};
  args.insert(args.end(), resolved.args.begin(), resolved.args.end());
  args.push_back("first");
  PtyCommand command = on_console(args);
  command.cwd = folder.string();
  command.env = {{"QEV_SURFACE_VAR", "from-env"}};
  auto surface = spawn_on_pty(std::move(command), {24, 80});
  ASSERT_TRUE(surface) << surface.error().message();
  ASSERT_TRUE((*surface)->pid());
  Collected out;
  auto reader = spawn_reader(**surface, out.sink(), out.on_end());
  ASSERT_TRUE(reader) << reader.error().message();

  EXPECT_TRUE(out.wait_for("bat-says first from-env in " + folder.string())) << out.text();
  ASSERT_TRUE((*surface)->write("typed"));
  ASSERT_TRUE((*surface)->try_write(" line\r"));
  EXPECT_TRUE(out.wait_for("got-typed line")) << out.text();

  auto status = (*surface)->wait();
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(status->code, 4);
  EXPECT_FALSE(status->signal);
  // The program has ended: the output ends once read.
  EXPECT_TRUE(out.wait_ended());
  reader->join();
  EXPECT_EQ(reader->bytes_read(), out.text().size());
}

// Started as the broker starts it, with no test child in between: wine then
// loses what the program writes to the console, so the script writes a file.
// Its folder and an argument hold spaces: the command line must carry cmd's
// own quoting for them.
TEST_F(SurfaceWin, BatchFileInAFolderWithASpaceGetsItsArguments) {
  const auto folder = dir_ / "with space";
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "args.cmd") << "@echo off\r\n"
                                        "echo %~1^|%~2^|%3> got.txt\r\n"
                                        "exit /b 4\r\n";
  ResolvedCommand resolved = resolve_command((folder / "args").string());
  ASSERT_EQ(resolved.program, "cmd.exe");
  PtyCommand command{resolved.program, resolved.args, folder.string(), {}};
  command.args.insert(command.args.end(), {"first arg", "second", "\"quoted\""});
  auto surface = spawn_on_pty(std::move(command), {24, 80});
  ASSERT_TRUE(surface) << surface.error().message();
  Collected out;
  auto reader = spawn_reader(**surface, out.sink(), out.on_end());
  ASSERT_TRUE(reader);
  auto status = (*surface)->wait();
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(status->code, 4) << out.text();
  std::ifstream got(folder / "got.txt");
  std::string line;
  std::getline(got, line);
  // cmd reads arguments by its own rules, not the C runtime's: %3 is the
  // quoted text as written, escapes and all.
  EXPECT_EQ(line, R"(first arg|second|"\"quoted\"")");
  EXPECT_TRUE(out.wait_ended());
  reader->join();
}

TEST_F(SurfaceWin, KillEndsTheProgramAndItsOutput) {
  auto surface = spawn_on_pty(on_console({QEV_TEST_CHILD, "pid-and-wait"}), {24, 80});
  ASSERT_TRUE(surface) << surface.error().message();
  auto pid = (*surface)->pid();
  Collected out;
  auto reader = spawn_reader(**surface, out.sink(), out.on_end());
  ASSERT_TRUE(reader);
  EXPECT_TRUE(out.wait_for("pid ")) << out.text();

  (*surface)->kill();
  auto status = (*surface)->wait();
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(status->code, platform::kKilledExitCode);
  EXPECT_FALSE(status->signal);
  EXPECT_TRUE(out.wait_ended());
  (*surface)->kill();  // ended: still fine
  auto again = (*surface)->wait();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->code, platform::kKilledExitCode);
  EXPECT_EQ((*surface)->pid(), pid);
  reader->join();
}

TEST_F(SurfaceWin, ResizeReturnsTheReaderIsTakenOnceAndAFailedSpawnIsReported) {
  auto surface = spawn_on_pty(on_console({"cmd", "/c", "echo done"}), {24, 80});
  ASSERT_TRUE(surface) << surface.error().message();
  // wine's console cannot resize (E_NOTIMPL): the call must still return.
  (void)(*surface)->resize({30, 100});
  Collected out;
  auto reader = spawn_reader(**surface, out.sink(), out.on_end());
  ASSERT_TRUE(reader);
  auto second = spawn_reader(**surface, out.sink());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "the surface reader was already taken");
  EXPECT_TRUE(out.wait_for("done")) << out.text();
  auto status = (*surface)->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
  EXPECT_TRUE(out.wait_ended());
  reader->join();

  auto missing = spawn_on_pty({"qev-no-such-program", {}, std::nullopt, {}}, {24, 80});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), PtyError::Kind::kSpawn);
  EXPECT_TRUE(missing.error().message().starts_with(
      "failed to spawn a child under the pty: exec qev-no-such-program: "))
      << missing.error().message();
}

// A program's cursor-position query comes through the console's output
// pipe; the reader answers it on the input pipe before it hands the chunk on.
// (wine's console takes the answer in as a report for itself, so the program
// reads only the line typed after it; what a program sees of an answer is
// Windows's business.)
TEST_F(SurfaceWin, CursorQueryOnTheConsoleOutputIsAnswered) {
  auto surface = spawn_on_pty(on_console({QEV_TEST_CHILD, "query"}), {24, 80});
  ASSERT_TRUE(surface) << surface.error().message();
  Collected out;
  auto reader = spawn_reader(**surface, out.sink(), out.on_end());
  ASSERT_TRUE(reader);
  ASSERT_TRUE(out.wait_for("asked")) << out.text();
  EXPECT_NE(out.text().find(std::string(kCursorQuery) + "asked"), std::string::npos) << out.text();
  EXPECT_EQ(reader->queries_answered(), 1u);
  ASSERT_TRUE((*surface)->write("typed\r"));
  EXPECT_TRUE(out.wait_for("read:" + hex("typed\r\n"))) << out.text();
  auto status = (*surface)->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
  EXPECT_TRUE(out.wait_ended());
  reader->join();
  EXPECT_EQ(reader->queries_answered(), 1u);
}

}  // namespace
}  // namespace qev::term
