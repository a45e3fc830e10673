// Binding and exit over a real socket: what needs a POSIX shell, process
// groups or descriptor limits.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

#include "broker/broker_fixture.h"
#include "common/stderr_pipe.h"

namespace qev::broker::testing {
namespace {

// "exit" is the last frame a subscriber gets: it follows all of the
// program's output, even for a program that prints and ends at once.
TEST_F(BrokerTest, ExitFollowsAllOutputForEverySubscriber) {
  struct Case {
    bool viewer;
    int runs;
  };
  for (const Case& k : {Case{false, 500}, Case{true, 100}}) {
    SCOPED_TRACE(k.viewer ? "controller and viewer" : "controller");
    Client c(name_);
    std::optional<Client> v;
    if (k.viewer) v.emplace(name_);
    for (int run = 0; run < k.runs; ++run) {
      uint64_t sid = c.spawn({"/bin/sh", "-c",
                              k.viewer ? "read x; printf abc; exit 0" : "printf abc; exit 0"});
      ASSERT_NE(sid, 0u);
      std::vector<Client*> clients = {&c};
      if (k.viewer) {
        auto sub = v->subscribe(sid, "viewer");
        ASSERT_TRUE(sub && sub->payload["role"] == "viewer");
        clients.push_back(&*v);
        c.input(sid, "\r");
      }
      for (Client* who : clients) {
        auto exit = who->next_of("exit");
        ASSERT_TRUE(exit);
        ASSERT_EQ(exit->payload["session_id"], sid);
        ASSERT_NE(who->output(sid).find("abc"), std::string::npos) << "run " << run;
      }
    }
  }
}

// A broker whose writes to a client that reads nothing give up only long
// after any deadline of a test.
class LongWriteTimeoutTest : public BrokerTest {
 protected:
  void SetUp() override {
    BindOptions options;
    options.limits.write_timeout = std::chrono::minutes(10);
    bind(options);
  }
};

// A subscriber that stops reading holds up its own frames only: the others
// get all output and "exit" long before its writes time out.
TEST_F(LongWriteTimeoutTest, AStuckSubscriberDelaysNobodyElsesExit) {
  Client stuck(name_, true, /*reading=*/false);
  stuck.send("spawn",
             {{"program", "/bin/sh"},
              {"args", {"-c", "read x; head -c 400000 /dev/zero | tr '\\0' a; printf END; exit 0"}},
              {"rows", 24},
              {"cols", 80}});
  ASSERT_TRUE(eventually([&] { return broker_.session_count() == 1; }));
  const uint64_t sid = 1;
  Client viewer(name_);
  auto sub = viewer.subscribe(sid, "viewer");
  ASSERT_TRUE(sub && sub->payload["role"] == "viewer");
  viewer.input(sid, "\r");
  // Well inside the time a write to the stuck client may take.
  auto exit = viewer.next_of("exit");
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->payload["code"], 0);
  EXPECT_EQ(std::count(viewer.output(sid).begin(), viewer.output(sid).end(), 'a'), 400000);
  EXPECT_NE(viewer.output(sid).find("END"), std::string::npos);
}

// A background process that keeps the terminal open holds "exit" back for
// a moment at most.
TEST_F(BrokerTest, ExitWaitsOnlyBrieflyForOutputHeldOpenByAnotherProcess) {
  Client c(name_);
  // The background process outlives the test's deadline.
  uint64_t sid = c.spawn({"/bin/sh", "-c", "sleep 120 & printf abc; exit 4"});
  ASSERT_NE(sid, 0u);
  auto exit = c.next_of("exit");
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->payload["code"], 4);
  EXPECT_EQ(c.output(sid), "abc");
}

// Running out of descriptors for a moment does not end the accept loop:
// once descriptors are free again, clients are served.
TEST_F(BrokerTest, AcceptLoopOutlivesRunningOutOfDescriptors) {
#if defined(__SANITIZE_ADDRESS__)
  // The undefined-behaviour sanitizer that comes with this build checks each
  // object's type through a pipe of its own; with every descriptor taken it
  // reports sound objects as invalid and ends the process.
  GTEST_SKIP() << "needs descriptors the sanitizers take for themselves";
#endif
  qev::testing::StderrPipe err;
  ASSERT_TRUE(err.valid());
  // The listener's address, made now: the child below may only make calls
  // that are safe after fork.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = std::string(1, '\0') + "qev/" + name_;
  std::memcpy(addr.sun_path, path.data(), path.size());
  const auto addr_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  int hold[2];
  ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);

  // Every free descriptor of this process is taken, so the broker's accept
  // finds none; descriptors that other threads free meanwhile are taken on
  // the next round.
  const int spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(spare, 0);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(spare) + 40;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> hogged;
  auto hog = [&] {
    for (int fd; (fd = ::dup(spare)) >= 0;) hogged.push_back(fd);
  };
  hog();
  // Clients from another process, which has descriptors of its own. Many
  // of them: an accept that still finds a descriptor (one freed by another
  // thread) cannot pass them all.
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(hold[1]);
    constexpr size_t kClients = 24;
    for (size_t k = 0; k < kClients && k < hogged.size(); ++k) ::close(hogged[k]);
    for (size_t k = 0; k < kClients; ++k) {
      int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (fd >= 0) (void)::connect(fd, reinterpret_cast<const sockaddr*>(&addr), addr_len);
    }
    char byte;
    (void)::read(hold[0], &byte, 1);  // until the test lets go
    ::_exit(0);
  }
  ::close(hold[0]);
  const bool retried = eventually(
      [&] {
        hog();
        err.read_now();
        return err.seen().find("ACCEPT_RETRY: ") != std::string::npos;
      },
      10s);
  for (int fd : hogged) ::close(fd);
  ::close(spare);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ::close(hold[1]);
  int status = 0;
  if (child > 0) ::waitpid(child, &status, 0);
  ASSERT_GT(child, 0);
  ASSERT_TRUE(retried) << err.seen();
  Client later(name_);
  EXPECT_TRUE(later.request("sessions", nullptr, "sessions-reply"));
}

}  // namespace
}  // namespace qev::broker::testing
