// A process out of threads: every thread the broker cannot start is
// answered where a request is being served, retried where it is the accept
// loop, and leaves no program behind. Thread starts are made to fail with
// the platform's fault hook, one thread kind at a time.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "broker/broker_fixture.h"
#include "broker/test_programs.h"
#include "common/processes.h"
#include "common/stderr_pipe.h"
#include "platform/thread.h"

namespace qev::broker::testing {
namespace {

namespace fs = std::filesystem;

// Starts of threads named `name` fail while the object lives.
class ThreadStartsFail {
 public:
  explicit ThreadStartsFail(std::string name) {
    platform::set_thread_start_fault([name = std::move(name)](std::string_view n) { return n == name; });
  }
  ~ThreadStartsFail() { platform::set_thread_start_fault(nullptr); }
  ThreadStartsFail(const ThreadStartsFail&) = delete;
  ThreadStartsFail& operator=(const ThreadStartsFail&) = delete;
};

// A unique word for a program's command line, to find it among the
// machine's processes.
std::string marker(std::string_view what) {
  static int counter = 0;
  return fmt::format("qev-thread-fault-{}-{}-{}", ::getpid(), what, counter++);
}

bool gone(const std::string& mark) {
  return eventually([&] { return qev::testing::live_processes_with_argument(mark).empty(); });
}

// A program that lives until it is killed, with `mark` as its $0 (the
// trailing ':' keeps the shell from replacing itself with sleep).
std::vector<std::string> sleeper(const std::string& mark) {
  return {"/bin/sh", "-c", "sleep 1000; :", mark};
}

TEST_F(BrokerTest, SpawnWithoutItsThreadsAnswersAndLeavesNoProgram) {
  struct Case {
    const char* thread;
    const char* error;
  };
  const Case cases[] = {
      {"input_writer", "spawn failed: cannot start the input writer thread: Resource temporarily unavailable"},
      {"controller_pump", "spawn failed: cannot start the output pump thread: Resource temporarily unavailable"},
      {"pty_reader",
       "drain failed: surface i/o failed: cannot start the output reader thread: Resource temporarily "
       "unavailable"},
      {"exit_watcher", "spawn failed: cannot start the exit watcher thread: Resource temporarily unavailable"},
  };
  Client c(name_);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.thread);
    const std::string mark = marker(k.thread);
    {
      ThreadStartsFail fail(k.thread);
      EXPECT_EQ(c.spawn(sleeper(mark)), 0u);
      EXPECT_EQ(c.last_error(), k.error);
    }
    EXPECT_TRUE(gone(mark));
    // Nothing of the session is left, and the connection goes on.
    auto list = c.request("sessions", nullptr, "sessions-reply");
    ASSERT_TRUE(list);
    EXPECT_TRUE(list->payload["sessions"].empty());
  }
  // With threads to spare, spawns work again.
  const std::string mark = marker("after");
  uint64_t sid = c.spawn(sleeper(mark));
  ASSERT_NE(sid, 0u) << c.last_error();
  // The shell forks before it runs sleep, and its child carries the mark
  // until the exec: one process is left once that has happened.
  EXPECT_TRUE(eventually([&] { return qev::testing::live_processes_with_argument(mark).size() == 1; }))
      << qev::testing::live_processes_with_argument(mark).size();
}

TEST_F(BrokerTest, SubscriptionWithoutItsPumpChangesNothing) {
  Client ctl(name_);
  uint64_t sid = ctl.spawn(cat_program());
  ASSERT_NE(sid, 0u) << ctl.last_error();
  auto named = ctl.subscribe(sid, "control", "owner");
  ASSERT_TRUE(named);
  ASSERT_EQ(named->payload["role"], "controller");
  Client other(name_);
  const std::string error =
      "subscribe failed: cannot start the output pump thread: Resource temporarily unavailable";
  {
    ThreadStartsFail fail("viewer_pump");
    auto sub = other.subscribe(sid, "viewer");
    ASSERT_TRUE(sub);
    EXPECT_EQ(sub->kind, "error");
    EXPECT_EQ(sub->payload["message"], error);
  }
  EXPECT_EQ(with_log(sid, [](OutputLog& log) { return log.viewer_count(); }), 0u);
  {
    ThreadStartsFail fail("controller_pump");
    auto sub = other.subscribe(sid, "take", "usurper");
    ASSERT_TRUE(sub);
    EXPECT_EQ(sub->kind, "error");
    EXPECT_EQ(sub->payload["message"], error);
  }
  // The controller still controls the session, was told nothing, and gets
  // its output.
  EXPECT_EQ(with_log(sid, [](OutputLog& log) { return log.controller_by(); }), "owner");
  ctl.input(sid, "still-mine\r");
  EXPECT_TRUE(wait_typed_line(ctl, sid, "still-mine"));
  while (auto frame = ctl.next(0ms)) EXPECT_NE(frame->kind, "displaced");
  // A connection refused once is served later.
  auto took = other.subscribe(sid, "take", "usurper");
  ASSERT_TRUE(took);
  EXPECT_EQ(took->payload["role"], "took_control");
  EXPECT_TRUE(ctl.next_of("displaced"));
}

TEST_F(BrokerTest, AcceptedClientWaitsForAThreadInsteadOfEndingTheLoop) {
  qev::testing::StderrPipe err;
  ASSERT_TRUE(err.valid());
  std::optional<Client> waiting;
  {
    ThreadStartsFail fail("connection");
    waiting.emplace(name_);
    waiting->send("sessions");
    ASSERT_TRUE(eventually([&] {
      err.read_now();
      return err.seen().find("ACCEPT_RETRY: cannot start the connection thread: Resource temporarily "
                             "unavailable — retrying") != std::string::npos;
    }));
  }
  EXPECT_TRUE(waiting->next_of("sessions-reply"));
  Client later(name_);
  EXPECT_TRUE(later.request("sessions", nullptr, "sessions-reply"));
  err.read_now();
  EXPECT_EQ(err.seen().find("thread ended"), std::string::npos) << err.seen();
}

// A translation binary whose session cannot start its threads is not left
// running; the session runs without it.
TEST_F(BrokerTest, TranslationWithoutItsThreadsLeavesNoBinary) {
  qev::testing::StderrPipe err;
  ASSERT_TRUE(err.valid());
  const fs::path binary = dir_.path() / "translator.sh";
  std::ofstream(binary) << "#!/bin/sh\nwhile IFS= read -r line; do :; done\n";
  ASSERT_EQ(::chmod(binary.c_str(), 0755), 0);
  Client c(name_);
  for (const char* thread : {"translation_reader", "inject_worker", "input_notices"}) {
    SCOPED_TRACE(thread);
    uint64_t sid = 0;
    {
      ThreadStartsFail fail(thread);
      sid = c.spawn(cat_program(),
                    {{"endpoint", fmt::format("ep-{}", thread)}, {"translation_binary", binary.string()}});
    }
    ASSERT_NE(sid, 0u) << c.last_error();
    EXPECT_TRUE(gone(binary.string()));
    ASSERT_TRUE(eventually([&] {
      err.read_now();
      return err.seen().find(fmt::format("TRANSLATION_SPAWN_FAILED:{}: ", binary.string())) !=
             std::string::npos;
    }));
    // Endpoint input is typed as sent.
    auto injected = c.request("endpoint-input",
                              {{"endpoint", fmt::format("ep-{}", thread)},
                               {"data_b64", wire::base64_encode("raw-typed\r")}},
                              "endpoint-injected");
    ASSERT_TRUE(injected);
    EXPECT_TRUE(wait_typed_line(c, sid, "raw-typed"));
    c.send("kill", {{"session_id", sid}});
    ASSERT_TRUE(c.next_of("exit"));
    c.output(sid).clear();
  }
}

}  // namespace
}  // namespace qev::broker::testing
