// The named-pipe listener and streams, run under wine in CI.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/local_socket.h"
#include "platform/process.h"

namespace qev::platform {
namespace {

std::string unique_name(std::string_view what) {
  static int n = 0;
  return "qev-test-" + std::to_string(current_process_id()) + "-" + std::string(what) + "-" +
         std::to_string(n++);
}

// Reads exactly `size` bytes or fails.
std::string read_exactly(const LocalStream& s, size_t size) {
  std::string out;
  std::vector<char> buf(64 * 1024);
  while (out.size() < size) {
    auto n = s.read_some(std::span(buf.data(), std::min(buf.size(), size - out.size())));
    if (!n || *n == 0) break;
    out.append(buf.data(), *n);
  }
  return out;
}

TEST(NamedPipe, SeveralClientsEachReachTheirOwnConnection) {
  auto name = unique_name("several");
  auto listener = LocalListener::bind(name);
  ASSERT_TRUE(listener) << listener.error().message;
  constexpr int kClients = 4;
  std::vector<std::future<std::string>> answers;
  for (int i = 0; i < kClients; ++i) {
    answers.push_back(std::async(std::launch::async, [&name, i]() -> std::string {
      auto c = local_connect(name);
      if (!c) return "connect: " + c.error().message;
      std::string hello = "client " + std::to_string(i);
      if (!c->write_all(hello)) return "write failed";
      return read_exactly(*c, hello.size());
    }));
  }
  std::vector<std::thread> echoes;
  for (int i = 0; i < kClients; ++i) {
    auto s = listener->accept();
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ(s->peer_user().value(), current_user());
    echoes.emplace_back([s = std::move(*s)] {
      char buf[64];
      auto n = s.read_some(buf);
      if (n && *n > 0) (void)s.write_all(std::string_view(buf, *n));
    });
  }
  for (int i = 0; i < kClients; ++i) {
    ASSERT_EQ(answers[i].wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(answers[i].get(), "client " + std::to_string(i));
  }
  for (auto& t : echoes) t.join();
}

TEST(NamedPipe, FullDuplexOneMebibyteEachWayWhileTheOtherSideWrites) {
  auto name = unique_name("duplex");
  auto listener = LocalListener::bind(name);
  ASSERT_TRUE(listener) << listener.error().message;
  auto client = std::async(std::launch::async, [&] { return local_connect(name); });
  auto server = listener->accept();
  ASSERT_TRUE(server) << server.error().message;
  auto c = client.get();
  ASSERT_TRUE(c) << c.error().message;

  const size_t kSize = 1 << 20;
  std::string up(kSize, '\0'), down(kSize, '\0');
  for (size_t i = 0; i < kSize; ++i) {
    up[i] = static_cast<char>(i * 7);
    down[i] = static_cast<char>(i * 13);
  }
  // Both sides write all before either reads a byte from its own reader
  // thread: a writer blocked on a full pipe must not hold up the reader.
  auto server_read = std::async(std::launch::async, [&] { return read_exactly(*server, kSize); });
  auto client_read = std::async(std::launch::async, [&] { return read_exactly(*c, kSize); });
  auto server_write = std::async(std::launch::async, [&] { return server->write_all(down).has_value(); });
  auto client_write = std::async(std::launch::async, [&] { return c->write_all(up).has_value(); });
  for (auto* f : {&server_write, &client_write}) {
    ASSERT_EQ(f->wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_TRUE(f->get());
  }
  ASSERT_EQ(server_read.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  ASSERT_EQ(client_read.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_TRUE(server_read.get() == up);
  EXPECT_TRUE(client_read.get() == down);
}

// A name is one listener's while it or any of its connections lives: a
// second bind is refused as on POSIX systems, also while the first
// listener's waiting instance is taken by a client, and the name is free
// again once everything on it has gone.
TEST(NamedPipe, ANameInUseIsRefusedUntilEverythingOnItHasGone) {
  auto name = unique_name("in-use");
  {
    auto listener = LocalListener::bind(name);
    ASSERT_TRUE(listener) << listener.error().message;
    auto again = LocalListener::bind(name);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code, EADDRINUSE) << again.error().message;
    auto client = std::async(std::launch::async, [&] { return local_connect(name); });
    auto server = listener->accept();
    ASSERT_TRUE(server) << server.error().message;
    auto c = client.get();
    ASSERT_TRUE(c) << c.error().message;
    auto during = LocalListener::bind(name);
    ASSERT_FALSE(during);
    EXPECT_EQ(during.error().code, EADDRINUSE) << during.error().message;
    // The refused binds took nothing from the listener: it still serves.
    ASSERT_TRUE(c->write_all("still"));
    EXPECT_EQ(read_exactly(*server, 5), "still");
  }
  auto later = LocalListener::bind(name);
  EXPECT_TRUE(later) << later.error().message;
}

TEST(NamedPipe, EndOfStreamShutdownAndBadNames) {
  for (std::string_view bad : {std::string_view(""), std::string_view("a\0b", 3)}) {
    auto l = LocalListener::bind(bad);
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().code, EINVAL);
  }
  EXPECT_FALSE(LocalListener::bind(std::string(kMaxLocalSocketName + 1, 'x')));
  auto nobody = local_connect(unique_name("nobody"));
  ASSERT_FALSE(nobody);

  auto name = unique_name("ends");
  auto listener = LocalListener::bind(name);
  ASSERT_TRUE(listener) << listener.error().message;
  auto client = std::async(std::launch::async, [&] { return local_connect(name); });
  auto server = listener->accept();
  ASSERT_TRUE(server);
  {
    auto c = client.get();
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->write_all("last"));
  }  // the client closes
  EXPECT_EQ(read_exactly(*server, 4), "last");
  char buf[4];
  auto end = server->read_some(buf);
  ASSERT_TRUE(end) << end.error().message;
  EXPECT_EQ(*end, 0u);

  // shutdown wakes an accept that waits for a client, and later ones fail.
  auto waiting = std::async(std::launch::async, [&] { return listener->accept(); });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  listener->shutdown();
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_FALSE(waiting.get());
  EXPECT_FALSE(listener->accept());
}

// Waiting with a deadline takes nothing from the pipe: it answers false
// when the time runs out, true once bytes are there (which a read then
// gets, all of them) and true at the end of the stream (which a read then
// reports).
TEST(NamedPipe, WaitingForBytesWithADeadline) {
  auto pair = LocalStream::pair();
  ASSERT_TRUE(pair) << pair.error().message;
  auto& [server, client] = *pair;
  for (const LocalStream* s : {&server, &client}) {
    auto start = std::chrono::steady_clock::now();
    auto idle = s->wait_readable(std::chrono::milliseconds(30));
    ASSERT_TRUE(idle) << idle.error().message;
    EXPECT_FALSE(*idle);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(25));
    EXPECT_EQ(s->wait_readable(std::chrono::milliseconds(0)).value_or(true), false);
  }
  // Bytes written while a wait is under way end it.
  auto waiting = std::async(std::launch::async,
                            [&] { return server.wait_readable(std::chrono::seconds(30)); });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  ASSERT_TRUE(client.write_all("abc"));
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(waiting.get().value_or(false), true);
  EXPECT_EQ(server.wait_readable(std::chrono::milliseconds(0)).value_or(false), true);
  EXPECT_EQ(read_exactly(server, 3), "abc");
  // The other end going ends a wait too.
  waiting = std::async(std::launch::async,
                       [&] { return server.wait_readable(std::chrono::seconds(30)); });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  client = LocalStream();
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(waiting.get().value_or(false), true);
  char buf[4];
  auto end = server.read_some(buf);
  ASSERT_TRUE(end) << end.error().message;
  EXPECT_EQ(*end, 0u);
}

TEST(NamedPipe, ShutdownOfTheServerEndWakesItsReaderAndEndsTheClient) {
  auto pair = LocalStream::pair();
  ASSERT_TRUE(pair) << pair.error().message;
  auto& [server, client] = *pair;
  auto reader = std::async(std::launch::async, [&] {
    char buf[8];
    return server.read_some(buf);
  });
  EXPECT_EQ(reader.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  server.shutdown();
  ASSERT_EQ(reader.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto r = reader.get();
  EXPECT_TRUE(!r || *r == 0);
  char buf[8];
  auto c = client.read_some(buf);
  EXPECT_TRUE(!c || *c == 0);
  EXPECT_FALSE(server.write_all("x"));
}

// A client's end cannot drop the connection, so its shutdown is its own
// and lasts: a reader blocked at the time, a read or a wait started after
// it and one on a clone all see the end at once, and writes fail. The
// server sees the end once the client's handles are closed.
TEST(NamedPipe, ShutdownOfTheClientEndLastsAndCoversItsClones) {
  auto pair = LocalStream::pair();
  ASSERT_TRUE(pair) << pair.error().message;
  auto& [server, client] = *pair;
  auto clone = client.try_clone();
  ASSERT_TRUE(clone) << clone.error().message;
  auto reader = std::async(std::launch::async, [&] {
    char buf[8];
    return client.read_some(buf);
  });
  EXPECT_EQ(reader.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  client.shutdown();
  ASSERT_EQ(reader.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto r = reader.get();
  EXPECT_TRUE(r && *r == 0);
  // Bytes the server sends now are not read any more.
  ASSERT_TRUE(server.write_all("late"));
  for (const LocalStream* s : {&client, &*clone}) {
    auto later = std::async(std::launch::async, [s] {
      char buf[8];
      return s->read_some(buf);
    });
    ASSERT_EQ(later.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto got = later.get();
    EXPECT_TRUE(got && *got == 0);
    EXPECT_EQ(s->wait_readable(std::chrono::seconds(30)).value_or(false), true);
    EXPECT_FALSE(s->write_all("x"));
    EXPECT_FALSE(s->write_now("x"));
  }
  client = LocalStream();
  *clone = LocalStream();
  char buf[8];
  size_t got = 0;
  for (;;) {
    auto n = server.read_some(buf);
    ASSERT_TRUE(n) << n.error().message;
    if (*n == 0) break;
    got += *n;
  }
  EXPECT_EQ(got, 0u);
}

}  // namespace
}  // namespace qev::platform
