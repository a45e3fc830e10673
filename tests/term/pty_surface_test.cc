#include "term/pty_surface.h"

#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "term/reader.h"
#include "term_test_util.h"

namespace qev::term {
namespace {

using testing::OutputCollector;

struct Session {
  std::unique_ptr<PtySurface> surface;
  std::shared_ptr<OutputCollector> out = std::make_shared<OutputCollector>();
  std::optional<ReaderHandle> reader;
};

// Spawns `command` and starts a reader that collects its output.
Session start(PtyCommand command, SurfaceSize size = {24, 80}) {
  Session s;
  auto surface = spawn_on_pty(std::move(command), size);
  if (!surface) {
    ADD_FAILURE() << surface.error().message();
    return s;
  }
  s.surface = std::move(*surface);
  auto out = s.out;
  auto reader = spawn_reader(*s.surface, [out](std::string_view chunk) { out->append(chunk); });
  EXPECT_TRUE(reader.has_value());
  if (reader) s.reader.emplace(std::move(*reader));
  return s;
}

PtyCommand sh_c(std::string script) { return {"/bin/sh", {"-c", std::move(script)}, {}, {}}; }

TEST(PtySurface, ShellEchoesTypedInputAndFollowsResize) {
  Session s = start({"/bin/sh", {}, {}, {{"PS1", "$ "}}});
  ASSERT_TRUE(s.surface);
  ASSERT_TRUE(s.surface->write("echo typed-$((6*7))\r"));
  EXPECT_TRUE(s.out->wait_for("echo typed-$((6*7))"));  // the terminal's echo
  EXPECT_TRUE(s.out->wait_for("typed-42\r\n"));          // the command ran

  ASSERT_TRUE(s.surface->write("stty size\r"));
  EXPECT_TRUE(s.out->wait_for("24 80\r\n"));
  ASSERT_TRUE(s.surface->resize({40, 120}));
  ASSERT_TRUE(s.surface->write("stty size\r"));
  EXPECT_TRUE(s.out->wait_for("40 120\r\n"));

  ASSERT_TRUE(s.surface->write("exit 3\r"));
  auto status = s.surface->wait();
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(status->code, 3);
  EXPECT_FALSE(status->signal);
  s.reader->join();  // end of output follows the program's exit
}

TEST(PtySurface, CarriageReturnEndsALineForALineFilter) {
  Session s = start({"grep", {"--line-buffered", "x"}, {}, {}});
  ASSERT_TRUE(s.surface);
  ASSERT_TRUE(s.surface->write("axb\r"));
  EXPECT_TRUE(s.out->wait_for("axb\r\n", 2));  // echoed, then printed by grep
  ASSERT_TRUE(s.surface->write("\x04"));      // end of input
  auto status = s.surface->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
}

TEST(PtySurface, CtrlSIsInputAndNeverHoldsOutputBack) {
  // Under XON/XOFF flow control the terminal would take 0x13 as "stop" and
  // hold back everything the program writes until a 0x11 came.
  Session s = start(sh_c(
      "IFS= read -r line; printf 'got %d byte\\n' \"${#line}\"; "
      "i=0; while [ $i -lt 50 ]; do i=$((i+1)); echo tick-$i; done"));
  ASSERT_TRUE(s.surface);
  ASSERT_TRUE(s.surface->write("\x13\r"));
  EXPECT_TRUE(s.out->wait_for("got 1 byte\r\n"));  // the byte reached the program
  EXPECT_TRUE(s.out->wait_for("tick-50\r\n"));
  auto status = s.surface->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
}

TEST(PtySurface, ExitCodeIsStatusOr128PlusSignal) {
  struct Case {
    const char* script;
    int code;
    std::optional<int> signal;
  };
  for (const Case& c : {Case{"true", 0, {}}, Case{"exit 7", 7, {}},
                        Case{"kill -TERM $$", 128 + SIGTERM, SIGTERM}}) {
    Session s = start(sh_c(c.script));
    ASSERT_TRUE(s.surface);
    auto status = s.surface->wait();
    ASSERT_TRUE(status) << c.script;
    EXPECT_EQ(status->code, c.code) << c.script;
    EXPECT_EQ(status->signal, c.signal) << c.script;
    s.reader->join();
  }
}

TEST(PtySurface, KillEndsTheWholeGroupAndWaitReapsOnce) {
  // A background job in the program's group keeps the terminal open; kill
  // must take it too, or the output would never end.
  Session s = start(sh_c("sleep 1000 & echo started; exec sleep 1000"));
  ASSERT_TRUE(s.surface);
  ASSERT_TRUE(s.out->wait_for("started"));
  auto pid = s.surface->pid();
  ASSERT_TRUE(pid);

  // One thread blocks in wait while another kills: the locks are separate.
  std::optional<std::expected<ExitStatus, PtyError>> waited;
  std::thread waiter([&] { waited = s.surface->wait(); });
  s.surface->kill();
  waiter.join();
  ASSERT_TRUE(waited && *waited);
  EXPECT_EQ((*waited)->code, 128 + SIGKILL);
  EXPECT_EQ((*waited)->signal, SIGKILL);
  s.reader->join();

  // Reaped: no zombie is left under that pid.
  EXPECT_EQ(::kill(static_cast<pid_t>(*pid), 0), -1);
  EXPECT_EQ(errno, ESRCH);
  // Kill after the end succeeds; wait returns the same status at once; the
  // pid stays what it was.
  s.surface->kill();
  auto again = s.surface->wait();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->code, 128 + SIGKILL);
  EXPECT_EQ(s.surface->pid(), pid);
}

TEST(PtySurface, ReleasingTheSurfaceEndsAndReapsItsProgram) {
  Session s = start(sh_c("echo up; exec sleep 1000"));
  ASSERT_TRUE(s.surface);
  ASSERT_TRUE(s.out->wait_for("up"));
  auto pid = s.surface->pid();
  s.surface.reset();
  EXPECT_EQ(::kill(static_cast<pid_t>(*pid), 0), -1);
  EXPECT_EQ(errno, ESRCH);
  s.reader->join();  // the reader outlives the surface and sees the end
}

TEST(PtySurface, SecondTakeReaderFailsAndEmptyWriteSucceeds) {
  Session s = start({"cat", {}, {}, {}});
  ASSERT_TRUE(s.surface);
  auto second = s.surface->take_reader();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), PtyError::Kind::kReaderTaken);
  EXPECT_EQ(second.error().message(), "the surface reader was already taken");
  auto again = spawn_reader(*s.surface, [](std::string_view) {});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "the surface reader was already taken");

  EXPECT_TRUE(s.surface->write(""));
  ASSERT_TRUE(s.surface->write("still-read\r"));  // the first reader works on
  EXPECT_TRUE(s.out->wait_for("still-read\r\n", 2));
  EXPECT_EQ(s.surface->pid(), s.surface->pid());
  s.surface->kill();
  EXPECT_TRUE(s.surface->wait());
}

// A write that must not wait takes what fits, holds the rest, and the rest
// still goes in whole and before anything written later.
TEST(PtySurface, TryWriteHoldsTheRestAndKeepsTheOrder) {
  testing::TempDir dir;
  const auto gate = dir.path() / "gate";
  const auto got = dir.path() / "got";
  Session s = start(sh_c("stty raw -echo; echo READY; while [ ! -e '" + gate.string() +
                         "' ]; do sleep 0.02; done; exec cat > '" + got.string() + "'"));
  ASSERT_TRUE(s.surface);
  ASSERT_TRUE(s.out->wait_for("READY"));

  // Far more than a terminal's input buffer holds while nobody reads.
  std::string big;
  for (int i = 0; big.size() < (1 << 20); ++i) big += std::to_string(i) + ",";
  auto first = s.surface->try_write(big);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_EQ(*first, TryWrite::kHeld);
  auto second = s.surface->try_write("B");
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, TryWrite::kWouldBlock);  // the caller keeps "B"

  // A waiting write puts the held rest in first, then its own bytes.
  std::thread later([&] { EXPECT_TRUE(s.surface->write("C")); });
  std::ofstream(gate.string()) << "open";
  later.join();
  const std::string want = big + "C";
  bool complete = false;
  for (auto until = std::chrono::steady_clock::now() + testing::kDeadline;
       !complete && std::chrono::steady_clock::now() < until;) {
    std::error_code ec;
    complete = std::filesystem::file_size(got, ec) >= want.size();
    if (!complete) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(complete);
  std::ifstream in(got.string(), std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(text == want) << "got " << text.size() << " bytes, want " << want.size();

  // With room and nothing held, everything goes in at once.
  auto small = s.surface->try_write("xyz");
  ASSERT_TRUE(small);
  EXPECT_EQ(*small, TryWrite::kWritten);
  s.surface->kill();
}

// A write waiting for a program that never reads ends with an error once
// the program is gone, instead of waiting on a terminal nobody holds open.
TEST(PtySurface, WriteWaitingForRoomFailsOnceTheProgramIsGone) {
  Session s = start(sh_c("stty raw -echo; echo READY; exec sleep 1000"));
  ASSERT_TRUE(s.surface);
  ASSERT_TRUE(s.out->wait_for("READY"));
  // Shared with the writing thread, which a wrong program leaves behind.
  std::shared_ptr<PtySurface> surface(std::move(s.surface));
  // Far more than the terminal's input buffer: the rest is held, and a
  // waiting write must put it in first.
  auto filled = surface->try_write(std::string(1 << 20, 'z'));
  ASSERT_TRUE(filled);
  ASSERT_EQ(*filled, TryWrite::kHeld);
  struct Result {
    std::mutex mu;
    std::condition_variable done;
    std::optional<bool> ok;
  };
  auto result = std::make_shared<Result>();
  std::thread([surface, result] {
    const bool ok = surface->write("C").has_value();
    std::lock_guard lock(result->mu);
    result->ok = ok;
    result->done.notify_all();
  }).detach();
  surface->kill();
  ASSERT_TRUE(surface->wait());
  std::unique_lock lock(result->mu);
  ASSERT_TRUE(result->done.wait_for(lock, testing::kDeadline,
                                    [&] { return result->ok.has_value(); }));
  EXPECT_FALSE(*result->ok);
}

TEST(PtySurface, RequestEnvironmentAndFolderReachTheProgram) {
  testing::TempDir dir;
  ::setenv("QEV_TERM_TEST_VAR", "from-broker", 1);
  Session s = start({"/bin/sh",
                     {"-c", R"sh(printf '<%s|%s|%s>\n' "$QEV_TERM_TEST_VAR" "$QEV_TERM_TEST_NEW" "$(pwd -P)")sh"},
                     dir.path().string(),
                     {{"QEV_TERM_TEST_VAR", "from-request"}, {"QEV_TERM_TEST_NEW", "new"}}});
  ::unsetenv("QEV_TERM_TEST_VAR");
  ASSERT_TRUE(s.surface);
  std::string real = std::filesystem::canonical(dir.path()).string();
  EXPECT_TRUE(s.out->wait_for("<from-request|new|" + real + ">")) << s.out->text();
  EXPECT_TRUE(s.surface->wait());
}

TEST(PtySurface, ProgramThatCannotStartLeavesNothingBehind) {
  struct Case {
    PtyCommand command;
    std::string message;
  };
  std::vector<Case> cases;
  cases.push_back({{"/nonexistent/qev-prog", {}, {}, {}},
                   "failed to spawn a child under the pty: exec /nonexistent/qev-prog: No such file or directory"});
  cases.push_back({{"qev-no-such-program", {}, {}, {}},
                   "failed to spawn a child under the pty: exec qev-no-such-program: No such file or directory"});
  cases.push_back({{"/bin/sh", {}, "/nonexistent/qev-dir", {}},
                   "failed to spawn a child under the pty: chdir /nonexistent/qev-dir: No such file or directory"});
  cases.push_back({{"/etc/passwd", {}, {}, {}},
                   "failed to spawn a child under the pty: exec /etc/passwd: Permission denied"});

  const auto fds_before = testing::open_fds();
  for (Case& c : cases) {
    auto surface = spawn_on_pty(c.command, {24, 80});
    ASSERT_FALSE(surface);
    EXPECT_EQ(surface.error().kind(), PtyError::Kind::kSpawn);
    EXPECT_EQ(surface.error().message(), c.message);
  }
  EXPECT_EQ(testing::fds_opened_since(fds_before), std::vector<std::string>{});
  // Every failed child has been reaped: this process has no child left.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(PtySurface, ParallelSpawnsLeakNoDescriptorIntoEachOther) {
  // Long-lived programs start at the same time as short ones. Had a long
  // one inherited a short one's slave, that short session would never see
  // the end of its output.
  constexpr int kSessions = 20;
  std::vector<Session> sessions(kSessions);
  std::vector<std::thread> threads;
  for (int i = 0; i < kSessions; ++i) {
    threads.emplace_back([&, i] {
      sessions[i] = i % 2 == 0 ? start({"cat", {}, {}, {}}) : start(sh_c("echo short-" + std::to_string(i)));
    });
  }
  for (auto& t : threads) t.join();

  for (int i = 1; i < kSessions; i += 2) {
    ASSERT_TRUE(sessions[i].surface) << i;
    auto status = sessions[i].surface->wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 0);
    sessions[i].reader->join();  // ends while every cat still runs
    EXPECT_NE(sessions[i].out->text().find("short-" + std::to_string(i)), std::string::npos);
  }
  for (int i = 0; i < kSessions; i += 2) {
    ASSERT_TRUE(sessions[i].surface) << i;
    // The long-lived program holds its terminal as 0, 1, 2 and nothing else.
    auto fd_dir = std::filesystem::path("/proc") / std::to_string(*sessions[i].surface->pid()) / "fd";
    std::vector<std::string> fds;
    for (const auto& e : std::filesystem::directory_iterator(fd_dir)) fds.push_back(e.path().filename());
    std::sort(fds.begin(), fds.end());
    EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"})) << i;
    sessions[i].surface->kill();
    ASSERT_TRUE(sessions[i].surface->wait());
    sessions[i].reader->join();
  }
}

TEST(PtySurface, ErrorTexts) {
  EXPECT_EQ(PtyError::open("x").message(), "failed to open a pty: x");
  EXPECT_EQ(PtyError::spawn("y").message(), "failed to spawn a child under the pty: y");
  EXPECT_EQ(PtyError::io(std::make_error_code(std::errc::io_error)).message(),
            "surface i/o failed: Input/output error");
  EXPECT_EQ(PtyError::writer_taken().message(), "the surface writer was already taken");
  EXPECT_EQ(PtyError::reader_taken().message(), "the surface reader was already taken");
}

}  // namespace
}  // namespace qev::term
