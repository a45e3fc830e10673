/*
 * Runs the opening handshake and framing over real local connections, with both ends in one
 * process. Tests with a peer listen under a fresh name, connect and accept; the client's first
 * frame goes to accept_hello, and read_frame takes the requests that follow. The refusal tests
 * check the error's kind and text, and that the client sees the connection end without a reply.
 */
#include "wire/transport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "platform/process.h"
#include "wire/frame_codec.h"

namespace qev::wire {
namespace {

// The process id keeps parallel runs apart and the counter keeps calls within one process apart,
// so tests do not meet each other's listeners.
std::string unique_name(std::string_view tag) {
  static std::atomic<int> counter{0};
  return "qev-wire-test-" + std::string(tag) + "-" + std::to_string(platform::current_process_id()) + "-" +
         std::to_string(counter++);
}

// Whether `s` has bytes to read (or has ended) within `ms`.
bool readable(const platform::LocalStream& s, int ms) {
  auto ready = s.wait_readable(std::chrono::milliseconds(ms));
  // A timeout and a failed wait both give false.
  return ready && *ready;
}

struct Connected {
  platform::LocalListener listener;
  platform::LocalStream client;
  platform::LocalStream server;
};

// connect comes before accept on the same thread, so the connection has to wait at the listener
// until it is accepted.
Connected connect_pair(std::string_view tag) {
  auto name = unique_name(tag);
  auto l = listen(name);
  EXPECT_TRUE(l) << l.error().message;
  auto c = connect(name);
  EXPECT_TRUE(c) << c.error().message;
  auto s = l->accept();
  EXPECT_TRUE(s) << s.error().message;
  return {std::move(*l), std::move(*c), std::move(*s)};
}

TEST(Transport, HelloThenRequestsOverARealSocket) {
  auto conn = connect_pair("ok");
  // Both frames are sent before the server reads. accept_hello must stop at the end of the first,
  // or read_frame would not find the sessions frame.
  ASSERT_TRUE(send_hello(conn.client, Role::Brain));
  ASSERT_TRUE(write_frame(conn.client, make_envelope("sessions", nullptr)));
  auto hello = accept_hello(conn.server, Role::Brain);
  ASSERT_TRUE(hello) << hello.error().message;
  EXPECT_EQ(hello->protocol_version, PROTOCOL_VERSION);
  EXPECT_EQ(hello->role, Role::Brain);
  auto next = read_frame(conn.server);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->kind, "sessions");
  // No frame ever comes back for the hello.
  EXPECT_FALSE(readable(conn.client, 0));
}

// handshake is set where the payload decoded as a Hello but its version or role was refused; a
// wrong kind or an undecodable payload leaves it empty. The error kind is kInvalidData in every
// case.
TEST(Transport, BadHellosAreRefusedWithNothingWritten) {
  struct Case {
    Envelope first;
    std::string error;
    bool handshake;
  } cases[] = {
      {make_envelope("spawn", Json::parse(R"({"program":"x","rows":1,"cols":1})")),
       "expected hello frame, got kind spawn", false},
      {make_envelope("hello", nullptr), "invalid type: null, expected struct Hello", false},
      {make_envelope("hello", Json::parse(R"({"protocol_version":0,"role":"brain"})")),
       "peer protocol version 0 below minimum supported 1", true},
      {make_envelope("hello", Json::parse(R"({"protocol_version":1,"role":"broker"})")),
       "expected peer role Brain, got Broker", true},
      {make_envelope("hello", Json::parse(R"({"protocol_version":1,"role":"Brain"})")),
       "unknown variant `Brain`, expected `broker` or `brain`", false},
  };
  for (const auto& c : cases) {
    auto conn = connect_pair("bad");
    ASSERT_TRUE(write_frame(conn.client, c.first));
    auto r = accept_hello(conn.server, Role::Brain);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().kind, IoError::Kind::kInvalidData);
    EXPECT_EQ(r.error().message, c.error);
    EXPECT_EQ(r.error().handshake.has_value(), c.handshake);
    // The accepting side closes without answering: the client reads the end.
    conn.server = platform::LocalStream();
    char byte;
    // Zero bytes read means end of stream; a reply of any length would give 1 here.
    auto n = conn.client.read_some({&byte, 1});
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 0u) << c.error;
  }
}

// The peer's own version is returned, not lowered to the local one.
TEST(Transport, AcceptedHellosOfAnyVersionFromOne) {
  auto conn = connect_pair("v9");
  ASSERT_TRUE(write_frame(conn.client, make_envelope("hello", Json::parse(R"({"protocol_version":9,"role":"brain"})"))));
  auto r = accept_hello(conn.server, Role::Brain);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->protocol_version, 9u);
}

// Ending before a hello arrives is kUnexpectedEof, distinct from the kInvalidData of a bad hello.
TEST(Transport, ClientThatClosesAtOnceGivesUnexpectedEof) {
  auto conn = connect_pair("eof");
  conn.client = platform::LocalStream();
  auto r = accept_hello(conn.server, Role::Brain);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoError::Kind::kUnexpectedEof);
}

TEST(Transport, ConnectMakesOneAttempt) {
  // Nothing listens under this fresh name, and the refusal is passed on with its OS code.
  auto r = connect(unique_name("nobody"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoError::Kind::kOs);
  EXPECT_EQ(r.error().os_code, ECONNREFUSED);
}

TEST(Transport, HelloFromAnotherThread) {
  auto name = unique_name("thread");
  auto l = listen(name);
  ASSERT_TRUE(l);
  // listen has already succeeded when the thread starts, so connect cannot come too early. The
  // client stream is destroyed when the lambda returns, perhaps before the server reads, and the
  // sent frames must still arrive.
  std::thread client([&] {
    auto c = connect(name);
    ASSERT_TRUE(c);
    ASSERT_TRUE(send_hello(*c, Role::Brain));
    ASSERT_TRUE(write_frame(*c, make_envelope("kill", Json::parse(R"({"session_id":3})"))));
  });
  auto s = l->accept();
  ASSERT_TRUE(s);
  EXPECT_TRUE(accept_hello(*s, Role::Brain));
  auto kill = read_frame(*s);
  ASSERT_TRUE(kill);
  EXPECT_EQ(kill->payload["session_id"], 3);
  client.join();
}

}  // namespace
}  // namespace qev::wire
