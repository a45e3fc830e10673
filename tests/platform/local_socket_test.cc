/*
 * Tests local stream sockets between threads, between processes and, when run as root, between
 * users. A listener is bound to a name, local_connect reaches it by that name, and accept gives
 * the server's end; tests that need no name use a connected pair. Shutdown, end of stream and
 * deadlines are checked by blocking one thread and acting from another. The two tests with a
 * foreign user fork a child that changes its uid, and a pipe tells the parent when the child is
 * ready.
 */
#include "platform/local_socket.h"
#include "platform/process.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <csignal>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace qev::platform {
namespace {

// The process id keeps parallel runs apart and the counter keeps names within one run apart, as in
// qev-sock-test-long-4711-0.
std::string unique_name(std::string_view tag) {
  static std::atomic<int> counter{0};
  return "qev-sock-test-" + std::string(tag) + "-" + std::to_string(::getpid()) + "-" +
         std::to_string(counter++);
}

TEST(LocalSocket, RefusesUnusableNames) {
  // The NUL case gives its length explicitly, because a string built from the bare literal would
  // end after the a. Bind and connect must refuse each name with the same message.
  struct Case {
    std::string name, message;
  } cases[] = {
      {"", "local socket name is empty"},
      {std::string("a\0b", 3), "local socket name contains a NUL byte"},
      {std::string(104, 'n'), "local socket name too long: 104 bytes (at most 103)"},
  };
  for (const auto& c : cases) {
    auto l = LocalListener::bind(c.name);
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().code, EINVAL);
    EXPECT_EQ(l.error().message, c.message);
    auto s = local_connect(c.name);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, c.message);
  }
}

TEST(LocalSocket, LongestNameConnectsAndNamesAreExclusive) {
  std::string name = unique_name("long");
  // Pads the name to exactly the limit. The subtraction is unsigned, so the unpadded name must not
  // be longer than kMaxLocalSocketName.
  name += std::string(kMaxLocalSocketName - name.size(), 'x');
  auto l = LocalListener::bind(name);
  ASSERT_TRUE(l) << l.error().message;
  auto again = LocalListener::bind(name);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, EADDRINUSE);

  auto c = local_connect(name);
  ASSERT_TRUE(c) << c.error().message;
  auto s = l->accept();
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->peer_user().value(), current_user());
  ASSERT_TRUE(c->write_all("ping"));
  char buf[8];
  // A stream read may return fewer bytes than were written together, so the loop collects until
  // all four are there.
  size_t got = 0;
  while (got < 4) got += s->read_some({buf + got, sizeof buf - got}).value();
  EXPECT_EQ(std::string(buf, got), "ping");
}

TEST(LocalSocket, ConnectWithoutListenerFailsOnce) {
  auto c = local_connect(unique_name("none"));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().code, ECONNREFUSED);
}

TEST(LocalSocket, ShutdownWakesBlockedReaderAndAcceptor) {
  auto [a, b] = LocalStream::pair().value();
  auto clone = a.try_clone();
  ASSERT_TRUE(clone);
  std::thread reader([&] {
    char byte;
    auto n = a.read_some({&byte, 1});
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 0u);
  });
  // The clone shares its connection with a, so this ends the read on a. The result is 0 whether
  // the reader was already blocked or starts later.
  clone->shutdown();
  reader.join();
  // Writing after the other end is gone fails without SIGPIPE.
  b = LocalStream();
  EXPECT_FALSE(clone->write_all(std::string(1 << 20, 'x')));

  auto l = LocalListener::bind(unique_name("wake")).value();
  std::thread acceptor([&] { EXPECT_FALSE(l.accept()); });
  // The acceptor may not be blocked yet; shutdown refuses later accepts too.
  l.shutdown();
  acceptor.join();
}

TEST(LocalSocket, WaitReadableReportsBytesEndOfStreamOrTimeUp) {
  using std::chrono::milliseconds;
  auto [a, b] = LocalStream::pair().value();
  EXPECT_EQ(a.wait_readable(milliseconds(0)), false);
  EXPECT_EQ(a.wait_readable(milliseconds(20)), false);

  // Bytes written later end a long wait.
  std::thread writer([&b] { ASSERT_TRUE(b.write_all("x")); });
  // The 30 seconds only bound a failure. The wait gives true whether the byte came before it or
  // during it.
  EXPECT_EQ(a.wait_readable(std::chrono::seconds(30)), true);
  writer.join();
  char byte;
  ASSERT_EQ(a.read_some({&byte, 1}), 1u);
  EXPECT_EQ(a.wait_readable(milliseconds(0)), false);  // drained again

  // The end of the stream is ready too: the read then gives 0.
  b = LocalStream();
  EXPECT_EQ(a.wait_readable(std::chrono::seconds(30)), true);
  EXPECT_EQ(a.read_some({&byte, 1}), 0u);
}

// Many parts (more than one system call takes, some empty) arrive as one
// run of bytes, in order; with nobody reading, the write stops at its
// deadline having written what fit.
TEST(LocalSocket, WritePartsUntilSendsThePartsInOrderOrStopsAtTheDeadline) {
  auto [a, b] = LocalStream::pair().value();
  std::vector<std::string> owned;
  std::string expected;
  for (int i = 0; i < 3000; ++i) {
    // Every seventh part is empty and the others have i % 300 bytes: part 8 is eight times the
    // letter i, and part 300 is empty again.
    owned.push_back(i % 7 == 0 ? std::string() : std::string(static_cast<size_t>(i % 300), 'a' + i % 26));
    expected += owned.back();
  }
  std::vector<std::string_view> parts(owned.begin(), owned.end());
  std::string got;
  // Only this thread touches got until the join, so the main thread must not look at it earlier.
  std::thread reader([&b, &got, want = expected.size()] {
    char buf[65536];
    while (got.size() < want) {
      auto n = b.read_some(buf);
      if (!n || *n == 0) return;
      got.append(buf, *n);
    }
  });
  auto n = a.write_parts_until(parts, std::chrono::steady_clock::now() + std::chrono::seconds(30));
  reader.join();
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, expected.size());
  EXPECT_EQ(got, expected);

  const std::string big(8 << 20, 'z');  // more than the socket holds
  const std::string_view two[] = {big, big};
  auto part = a.write_parts_until(two, std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
  // Running out of time is not an error here: the call succeeds and returns the count of bytes
  // written, which stays below the first of the two parts.
  ASSERT_TRUE(part);
  EXPECT_GT(*part, 0u);
  EXPECT_LT(*part, big.size());
}

// Raw client connection without our uid check, for a child of another uid.
int raw_connect(const std::string& name) {
  // Zeroing the address leaves the first byte of sun_path at 0, which on Linux puts the name in
  // the abstract namespace, with no file behind it.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = std::string("qev/") + name;
  std::memcpy(addr.sun_path + 1, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  // Every byte counted here is part of an abstract name, so the length must stop at its end. The
  // zero byte, the four of "qev/" and a name of 103 bytes add up to 108, the whole of sun_path on
  // Linux.
  auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size());
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) return -1;
  return fd;
}

// The message checked in ClientRefusesAListenerOfAnotherUser spells this uid out, so the two must
// change together.
constexpr uid_t kNobody = 65534;

TEST(LocalSocket, ListenerDropsPeersOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
  std::string name = unique_name("foreign");
  auto l = LocalListener::bind(name).value();
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Each step that can fail has its own exit code, so the status seen by the parent tells where
    // the child stopped.
    if (::setuid(kNobody) != 0) ::_exit(10);
    int fd = raw_connect(name);
    if (fd < 0) ::_exit(11);
    // A connect completes once it is queued, before any accept. Sending the byte only now
    // guarantees that this connection is ahead of the parent's own.
    if (::write(ready[1], "r", 1) != 1) ::_exit(12);
    char byte;
    ssize_t n = ::read(fd, &byte, 1);  // the broker side closes: end or reset
    ::_exit(n == 0 || (n < 0 && errno == ECONNRESET) ? 0 : 13);
  }
  ::close(ready[1]);
  char byte;
  // The parent has closed its write end, so a child that exits early makes this read return 0 and
  // the test fails instead of hanging.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  // The foreign connection is queued first; accept skips it and returns ours.
  auto ours = local_connect(name);
  ASSERT_TRUE(ours) << ours.error().message;
  auto accepted = l.accept();
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->peer_user().value(), current_user());
  ASSERT_TRUE(ours->write_all("me"));
  char buf[2];
  size_t got = 0;
  while (got < 2) got += accepted->read_some({buf + got, 2 - got}).value();
  EXPECT_EQ(std::string(buf, 2), "me");
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(LocalSocket, ClientRefusesAListenerOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a listener as another user";
  std::string name = unique_name("squat");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setuid(kNobody) != 0) ::_exit(10);
    auto l = LocalListener::bind(name);
    if (!l) ::_exit(11);
    if (::write(ready[1], "r", 1) != 1) ::_exit(12);
    for (;;) ::pause();  // connections queue without being accepted
  }
  ::close(ready[1]);
  char byte;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  // The kernel queues the connection although nobody accepts it, so the refusal has to come from
  // the client's own check of the listener's user.
  auto c = local_connect(name);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().code, EACCES);
  EXPECT_NE(c.error().message.find("listener runs as uid 65534"), std::string::npos)
      << c.error().message;
  ::kill(child, SIGKILL);
  // Reaps the child. Its status is not checked, because it never exits by itself and is ended by
  // the signal.
  int status = 0;
  ::waitpid(child, &status, 0);
}

}  // namespace
}  // namespace qev::platform
