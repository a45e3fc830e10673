// Contract suite of the QUIC endpoint on 127.0.0.1.
#include "net/quic.h"

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "net/endpoint_helpers.h"
#include "net/quic_core.h"
#include "platform/cpu_time.h"
#include "net_test_util.h"
#include "platform/hex.h"

namespace qev::net {
namespace {

using namespace std::chrono_literals;
using testing::loopback;
using testing::pattern;
using testing::run;
using testing::seed;

constexpr std::string_view kAlpn = "qev-core/test/0";

class QuicTest : public ::testing::Test {
 protected:
  std::shared_ptr<Endpoint> bind(std::uint8_t n, EndpointConfig cfg = {}) {
    auto s = seed(n);
    auto ep = Endpoint::bind(rt, s, loopback(), std::move(cfg));
    if (!ep) throw std::runtime_error(ep.error());
    return *ep;
  }
  static EndpointConfig accepting(std::vector<std::string> alpns = {std::string(kAlpn)}) {
    EndpointConfig c;
    c.alpns = std::move(alpns);
    return c;
  }

  // Dials `server` from `client` and accepts on the server side.
  std::pair<Connection, Connection> pair(Endpoint& client, Endpoint& server) {
    return run(rt, [](Endpoint& c, Endpoint& s) -> Task<std::pair<Connection, Connection>> {
      auto dialed = co_await connect_alpn(c, endpoint_local_addr(s), kAlpn);
      if (!dialed) throw std::runtime_error(dialed.error().display());
      auto accepted = co_await s.accept();
      if (!accepted) throw std::runtime_error(accepted.error().text);
      co_return std::pair{std::move(*dialed), std::move(*accepted)};
    }(client, server));
  }

  Runtime rt{2};
};

// Reads everything and writes it back, then finishes.
Task<void> echo_stream(BiStream s) {
  std::vector<std::uint8_t> buf(kMaxChunk);
  for (;;) {
    auto n = co_await s.recv.read_some(buf);
    if (!n || !*n) break;
    if (!(co_await s.send.write_all(std::span(buf).first(**n)))) co_return;
  }
  (void)s.send.finish();
}

// Accepts streams on `conn` and echoes each.
Task<void> echo_server(Connection conn, Runtime& rt) {
  for (;;) {
    auto s = co_await conn.accept_bi();
    if (!s) co_return;
    rt.spawn(echo_stream(std::move(*s)));
  }
}

// Sends `data` on a new stream and checks the echo byte for byte.
Task<bool> echo_roundtrip(Connection conn, std::vector<std::uint8_t> data) {
  auto s = co_await conn.open_bi();
  if (!s) co_return false;
  auto ex = co_await asio::this_coro::executor;
  TaskSet<bool> writer(ex);
  writer.spawn([](SendStream& send, const std::vector<std::uint8_t>& d) -> Task<bool> {
    if (!co_await send.write_all(d)) co_return false;
    co_return send.finish().has_value();
  }(s->send, data));
  std::vector<std::uint8_t> back(data.size());
  bool read = (co_await s->recv.read_exact(back)).has_value();
  auto end = co_await s->recv.read_chunk();
  auto wrote = co_await writer.next();
  co_return read && back == data && end && !*end && wrote && std::get<0>(*wrote);
}

TEST_F(QuicTest, HandshakeNamesBothSidesAndTheAlpn) {
  auto server = bind(1, accepting({"other/1", std::string(kAlpn)}));
  auto client = bind(2);
  auto [c, s] = pair(*client, *server);
  EXPECT_EQ(c.remote_id(), server->id());
  EXPECT_EQ(s.remote_id(), client->id());
  EXPECT_EQ(c.alpn(), kAlpn);
  EXPECT_EQ(s.alpn(), kAlpn);

  auto addr = endpoint_address(c);
  EXPECT_EQ(addr.id, server->id());
  ASSERT_EQ(addr.addrs.size(), 1u);
  EXPECT_EQ(std::get<IpAddr>(*addr.addrs.begin()).addr, server->local_addr());
  EXPECT_EQ(endpoint_address(s).id, client->id());

  auto local = to_json(endpoint_local_addr(*server));
  EXPECT_EQ(local["id"], endpoint_public_key_hex(*server));
  EXPECT_EQ(local["addrs"][0]["Ip"], socket_addr_to_string(server->local_addr()));
  EXPECT_EQ(endpoint_public_key_hex(*server), platform::hex_lower(endpoint_public_key(*server)));

  // A closed connection has no open path left.
  c.close(0, "bye");
  EXPECT_TRUE(endpoint_address(c).addrs.empty());
  EXPECT_EQ(to_json(endpoint_address(c))["addrs"].dump(), "[]");
}

TEST_F(QuicTest, ConnectFailuresSayWhy) {
  auto server = bind(1, accepting());
  auto client = bind(2);
  auto stranger = bind(3);
  struct Case {
    const char* name;
    EndpointAddr addr;
    std::string alpn;
    std::string cause_part;
  };
  Case cases[] = {
      {"wrong ALPN", endpoint_local_addr(*server), "qev-core/none/0", "TLS alert 120"},
      {"wrong key", EndpointAddr::direct(stranger->id(), server->local_addr()), std::string(kAlpn),
       "is not the dialed id"},
      {"no address", EndpointAddr{server->id(), {}}, std::string(kAlpn), "no direct address"},
      {"relay only", EndpointAddr{server->id(), {RelayAddr{"https://relay.example"}}}, std::string(kAlpn),
       "no direct address"},
  };
  for (auto& c : cases) {
    auto r = run(rt, connect_alpn(*client, c.addr, c.alpn));
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind, EndpointError::Kind::kConnect);
    EXPECT_TRUE(r.error().display().starts_with("connect failed: ")) << r.error().display();
    EXPECT_NE(r.error().display().find(c.cause_part), std::string::npos) << c.name << ": " << r.error().display();
  }
  // The refused dials left nothing to accept; a good dial still works.
  auto [c, s] = pair(*client, *server);
  EXPECT_EQ(s.remote_id(), client->id());
}

TEST_F(QuicTest, BindFailureIsAnEndpointError) {
  auto first = bind(1);
  auto s = seed(2);
  auto second = bind_endpoint(rt, s, first->local_addr());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind, EndpointError::Kind::kBind);
  EXPECT_TRUE(second.error().display().starts_with("endpoint bind failed: " +
                                                  socket_addr_to_string(first->local_addr()) + ": "))
      << second.error().display();
}

TEST_F(QuicTest, DialOnlyEndpointRefusesIncoming) {
  auto dial_only = bind(1);
  auto client = bind(2, [] {
    EndpointConfig c;
    c.idle_timeout = 500ms;
    return c;
  }());
  // A time-out around the dial drops the half-made connection.
  auto cut = rt.block_on(with_timeout(50ms, connect_alpn(*client, endpoint_local_addr(*dial_only), kAlpn)));
  EXPECT_FALSE(cut.has_value());
  // Unbounded, the dial ends with the idle time-out.
  auto r = run(rt, connect_alpn(*client, endpoint_local_addr(*dial_only), kAlpn));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().display().starts_with("connect failed: ")) << r.error().display();
  EXPECT_NE(r.error().display().find("timed out"), std::string::npos) << r.error().display();
}

TEST_F(QuicTest, EchoesOneMebibyteAndLargeTransfersByteExact) {
  auto server = bind(1, accepting());
  auto client = bind(2);
  auto [c, s] = pair(*client, *server);
  rt.spawn(echo_server(s, rt));
  EXPECT_TRUE(run(rt, echo_roundtrip(c, pattern(1 << 20, 1))));
#if defined(__SANITIZE_ADDRESS__)
  constexpr std::size_t kLarge = 8u << 20;  // sanitizers are slow; the plain build runs 64 MiB
#else
  constexpr std::size_t kLarge = 64u << 20;
#endif
  // Tens of mebibytes through encryption and flow control take a while on a
  // loaded machine (30 s ran out there): the deadline only guards against a
  // transfer that stalls.
  EXPECT_TRUE(run(rt, echo_roundtrip(c, pattern(kLarge, 2)), std::chrono::minutes(3)));
}

TEST_F(QuicTest, ConcurrentStreamsAndConnections) {
  auto server = bind(1, accepting());
  rt.spawn([](std::shared_ptr<Endpoint> ep, Runtime& rt) -> Task<void> {
    for (;;) {
      auto conn = co_await ep->accept();
      if (!conn) co_return;
      rt.spawn(echo_server(std::move(*conn), rt));
    }
  }(server, rt));

  std::vector<std::shared_ptr<Endpoint>> clients;
  std::vector<Connection> conns;
  auto one = bind(10);
  for (int i = 0; i < 4; ++i) {
    auto conn = run(rt, connect_alpn(*one, endpoint_local_addr(*server), kAlpn));
    ASSERT_TRUE(conn.has_value()) << conn.error().display();
    conns.push_back(std::move(*conn));
  }
  bool ok = run(rt, [](std::vector<Connection>& conns) -> Task<bool> {
    auto ex = co_await asio::this_coro::executor;
    TaskSet<bool> set(ex);
    // 8 streams on the first connection, 2 on each other one.
    for (int i = 0; i < 8; ++i) set.spawn(echo_roundtrip(conns[0], pattern(300000, 100 + i)));
    for (std::size_t c = 1; c < conns.size(); ++c) {
      for (int i = 0; i < 2; ++i) set.spawn(echo_roundtrip(conns[c], pattern(200000, 200 + 10 * c + i)));
    }
    bool all = true;
    int n = 0;
    while (auto r = co_await set.next()) {
      ++n;
      all = all && r->index() == 0 && std::get<0>(*r);
    }
    co_return all && n == 14;
  }(conns));
  EXPECT_TRUE(ok);
}

TEST_F(QuicTest, FinishAndEarlyEnd) {
  auto server = bind(1, accepting());
  auto client = bind(2);
  auto [c, s] = pair(*client, *server);
  run(rt, [](Connection& c, Connection& s) -> Task<void> {
    auto out = co_await c.open_bi();
    EXPECT_TRUE(out.has_value());
    if (!out) co_return;
    std::vector<std::uint8_t> ten(10, 0xab);
    EXPECT_TRUE((co_await out->send.write_all(ten)).has_value());
    EXPECT_TRUE(out->send.finish().has_value());
    // Writing or finishing again after finish is refused.
    auto again = co_await out->send.write_all(ten);
    CO_ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().kind, NetError::Kind::kState);
    EXPECT_FALSE(out->send.finish().has_value());

    auto in = co_await s.accept_bi();
    EXPECT_TRUE(in.has_value());
    if (!in) co_return;
    std::vector<std::uint8_t> four(4);
    EXPECT_TRUE((co_await in->recv.read_exact(four)).has_value());
    std::vector<std::uint8_t> twenty(20);
    auto early = co_await in->recv.read_exact(twenty);
    CO_ASSERT_FALSE(early.has_value());
    EXPECT_EQ(early.error().kind, NetError::Kind::kFinishedEarly);
    EXPECT_EQ(early.error().text, "stream finished early: got 6 of 20 bytes");
    auto end = co_await in->recv.read_chunk();
    CO_ASSERT_TRUE(end.has_value());
    EXPECT_FALSE(end->has_value());

    // An empty stream: finish alone ends it.
    EXPECT_TRUE(in->send.finish().has_value());
    auto back = co_await out->recv.read_chunk();
    CO_ASSERT_TRUE(back.has_value());
    EXPECT_FALSE(back->has_value());
  }(c, s));
}

TEST_F(QuicTest, DroppedSendStreamIsResetAndStopReachesTheWriter) {
  auto server = bind(1, accepting());
  auto client = bind(2);
  auto [c, s] = pair(*client, *server);
  run(rt, [](Connection& c, Connection& s) -> Task<void> {
    auto first = co_await c.open_bi();
    CO_ASSERT_TRUE(first.has_value());
    std::vector<std::uint8_t> five(5, 1);
    EXPECT_TRUE((co_await first->send.write_all(five)).has_value());
    auto in = co_await s.accept_bi();
    CO_ASSERT_TRUE(in.has_value());
    std::vector<std::uint8_t> got(5);
    CO_ASSERT_TRUE((co_await in->recv.read_exact(got)).has_value());
    { auto dropped = std::move(first->send); }  // unfinished
    auto r = co_await in->recv.read_chunk();
    CO_ASSERT_FALSE(r.has_value());  // a reset stream must not look finished
    EXPECT_EQ(r.error().kind, NetError::Kind::kReset);
    EXPECT_EQ(r.error().text, "stream reset by peer (code 0)");

    // The reader asks the writer to stop: the writer's next writes fail.
    auto out = co_await c.open_bi();
    EXPECT_TRUE(out.has_value());
    if (!out) co_return;
    std::vector<std::uint8_t> one(1, 2);
    EXPECT_TRUE((co_await out->send.write_all(one)).has_value());
    auto in2 = co_await s.accept_bi();
    EXPECT_TRUE(in2.has_value());
    if (!in2) co_return;
    in2->recv.stop(7);
    std::vector<std::uint8_t> block(64 * 1024, 3);
    std::expected<void, NetError> w;
    for (int i = 0; i < 10000 && w.has_value(); ++i) w = co_await out->send.write_all(block);
    CO_ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error().kind, NetError::Kind::kReset);
    EXPECT_TRUE(w.error().text.starts_with("stream stopped by peer")) << w.error().text;
  }(c, s));
}

TEST_F(QuicTest, CloseCodeAndReasonReachThePeer) {
  auto server = bind(1, accepting());
  auto client = bind(2);
  auto [c, s] = pair(*client, *server);
  c.close(0x42, "done");
  auto info = run(rt, s.closed());
  EXPECT_EQ(info.kind, CloseInfo::Kind::kApplication);
  EXPECT_EQ(info.code, 0x42u);
  EXPECT_EQ(info.reason, "done");
  EXPECT_EQ(info.text, "closed by peer: code 66 reason \"done\"");
  auto mine = run(rt, c.closed());
  EXPECT_EQ(mine.kind, CloseInfo::Kind::kLocal);
  // Operations on a closed connection fail with its close text.
  auto open = run(rt, s.open_bi());
  ASSERT_FALSE(open.has_value());
  EXPECT_EQ(open.error().kind, NetError::Kind::kClosed);
  EXPECT_EQ(open.error().text, info.text);
}

// A peer that closes at once after the handshake (an acceptor refusing
// what it cannot admit) may have its close read in the same flight as the
// handshake's end: the dial still made its connection, and the close is
// what the connection's first use says, however the two packets fall.
TEST_F(QuicTest, CloseRightAfterTheHandshakeStillGivesTheDialItsConnection) {
  auto server = bind(1, accepting());
  auto client = bind(2);
  rt.spawn([](std::shared_ptr<Endpoint> s) -> Task<void> {
    for (;;) {
      auto accepted = co_await s->accept();
      if (!accepted) co_return;
      accepted->close(0, "refused");
    }
  }(server));
  for (int i = 0; i < 40; ++i) {
    SCOPED_TRACE(i);
    auto dialed = run(rt, connect_alpn(*client, endpoint_local_addr(*server), kAlpn));
    ASSERT_TRUE(dialed.has_value()) << dialed.error().display();
    auto info = run(rt, dialed->closed());
    EXPECT_EQ(info.text, "closed by peer: code 0 reason \"refused\"");
  }
}

TEST_F(QuicTest, DroppingTheLastHandleClosesAndEndpointCloseEndsEverything) {
  auto server = bind(1, accepting());
  auto client = bind(2);
  {
    auto [c, s] = pair(*client, *server);
    { auto gone = std::move(c); }
    auto info = run(rt, s.closed());
    EXPECT_EQ(info.kind, CloseInfo::Kind::kApplication);
    EXPECT_EQ(info.code, 0u);
  }
  auto [c, s] = pair(*client, *server);
  server->close();
  auto info = run(rt, c.closed());
  EXPECT_EQ(info.kind, CloseInfo::Kind::kApplication);
  EXPECT_EQ(info.reason, "endpoint closed");
  auto acc = run(rt, server->accept());
  ASSERT_FALSE(acc.has_value());
  EXPECT_EQ(acc.error().text, "endpoint closed");
}

// Endpoints closed just as datagrams reach them, each followed at once by a
// new socket (which can take the closed one's handle on Windows), still let
// their runtime end: a receive left pending for good would keep the
// runtime's context waiting for it when destroyed.
TEST_F(QuicTest, EndpointsClosedAsDatagramsArriveLetTheirRuntimeEnd) {
  auto own = std::make_shared<Runtime>(2);
  asio::ip::udp::socket sender(rt.context(), loopback());
  const std::vector<std::uint8_t> datagram(100, 0x40);
  for (int i = 0; i < 200; ++i) {
    auto ep = Endpoint::bind(*own, seed(3), loopback());
    ASSERT_TRUE(ep) << ep.error();
    std::error_code ignored;
    for (int k = 0; k < 4; ++k) sender.send_to(asio::buffer(datagram), (*ep)->local_addr(), 0, ignored);
    (*ep)->close();
  }
  // Destroyed on a thread of its own, so that a runtime that never ends
  // fails the test instead of hanging it.
  std::promise<void> ended;
  auto done = ended.get_future();
  std::thread([own = std::move(own), ended = std::move(ended)]() mutable {
    own.reset();
    ended.set_value();
  }).detach();
  EXPECT_EQ(done.wait_for(30s), std::future_status::ready) << "the runtime did not end";
}

// Forwards datagrams between a client and a server until told to drop them
// all, which makes each side look dead to the other.
class UdpRelay {
 public:
  UdpRelay(Runtime& rt, asio::ip::udp::endpoint server)
      : socket_(rt.context(), testing::loopback()), server_(server) {
    rt.spawn(pump());
  }
  ~UdpRelay() {
    std::error_code ec;
    socket_.close(ec);
  }
  asio::ip::udp::endpoint addr() const { return socket_.local_endpoint(); }
  void blackhole() { drop_ = true; }

 private:
  Task<void> pump() {
    std::vector<std::uint8_t> buf(65536);
    asio::ip::udp::endpoint from;
    for (;;) {
      std::error_code ec;
      auto n = co_await socket_.async_receive_from(asio::buffer(buf), from,
                                                   asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::operation_aborted || !socket_.is_open()) co_return;
      if (ec || drop_) continue;
      if (from == server_) {
        if (client_) socket_.send_to(asio::buffer(buf.data(), n), *client_, 0, ec);
      } else {
        client_ = from;
        socket_.send_to(asio::buffer(buf.data(), n), server_, 0, ec);
      }
    }
  }
  asio::ip::udp::socket socket_;
  asio::ip::udp::endpoint server_;
  std::optional<asio::ip::udp::endpoint> client_;
  std::atomic<bool> drop_{false};
};

TEST_F(QuicTest, DeadPeerIsNoticedByTheIdleTimeout) {
  EndpointConfig cfg = accepting();
  cfg.idle_timeout = 800ms;
  cfg.keep_alive = 200ms;
  auto server = bind(1, cfg);
  cfg.alpns.clear();
  auto client = bind(2, cfg);
  UdpRelay relay(rt, server->local_addr());
  auto [c, s] = run(rt, [](Endpoint& client, Endpoint& server, asio::ip::udp::endpoint via)
                            -> Task<std::pair<Connection, Connection>> {
    auto dialed = co_await connect_alpn(client, EndpointAddr::direct(server.id(), via), kAlpn);
    if (!dialed) throw std::runtime_error(dialed.error().display());
    auto accepted = co_await server.accept();
    if (!accepted) throw std::runtime_error(accepted.error().text);
    co_return std::pair{std::move(*dialed), std::move(*accepted)};
  }(*client, *server, relay.addr()));
  relay.blackhole();
  auto ci = run(rt, c.closed());
  auto si = run(rt, s.closed());
  EXPECT_EQ(ci.kind, CloseInfo::Kind::kTimedOut) << ci.text;
  EXPECT_EQ(si.kind, CloseInfo::Kind::kTimedOut) << si.text;
}

TEST_F(QuicTest, KeepAliveHoldsAQuietConnectionOpen) {
  EndpointConfig cfg = accepting();
  cfg.idle_timeout = 1000ms;
  cfg.keep_alive = 100ms;
  auto server = bind(1, cfg);
  cfg.alpns.clear();
  auto client = bind(2, cfg);
  auto [c, s] = pair(*client, *server);
  // Two and a half idle periods pass without a byte of application data.
  auto closed = rt.block_on(with_timeout(2500ms, c.closed()));
  EXPECT_FALSE(closed.has_value()) << closed->text;
  EXPECT_FALSE(s.is_closed());
}

TEST_F(QuicTest, TimeoutAroundAStalledReadCancelsItCleanly) {
  auto server = bind(1, accepting());
  auto client = bind(2);
  auto [c, s] = pair(*client, *server);
  run(rt, [](Connection& c, Connection& s) -> Task<void> {
    auto out = co_await c.open_bi();
    EXPECT_TRUE(out.has_value());
    if (!out) co_return;
    std::vector<std::uint8_t> hello{'h', 'i'};
    EXPECT_TRUE((co_await out->send.write_all(hello)).has_value());
    auto in = co_await s.accept_bi();
    EXPECT_TRUE(in.has_value());
    if (!in) co_return;
    std::vector<std::uint8_t> two(2);
    EXPECT_TRUE((co_await in->recv.read_exact(two)).has_value());

    auto stalled = co_await with_timeout(50ms, in->recv.read_chunk());
    EXPECT_FALSE(stalled.has_value());
    auto accept_stalled = co_await with_timeout(20ms, s.accept_bi());
    EXPECT_FALSE(accept_stalled.has_value());

    // The stream and the connection go on as before.
    EXPECT_TRUE((co_await out->send.write_all(hello)).has_value());
    auto next = co_await with_timeout(testing::kDeadline, in->recv.read_chunk());
    CO_ASSERT_TRUE(next.has_value());
    CO_ASSERT_TRUE(next->has_value());
    CO_ASSERT_TRUE((*next)->has_value());
    EXPECT_EQ(**(*next), hello);
  }(c, s));
}

// A write that does not wait queues all of its bytes (in order, across
// chunk boundaries) or none: more than the whole send buffer is refused
// with nothing queued, and a finished stream refuses it as write_all does.
TEST_F(QuicTest, TryWriteAllQueuesAllOrNothing) {
  auto server = bind(1, accepting());
  auto client = bind(2);
  auto [c, s] = pair(*client, *server);
  run(rt, [](Connection& c, Connection& s) -> Task<void> {
    auto out = co_await c.open_bi();
    CO_ASSERT_TRUE(out.has_value());
    auto first = pattern(200000, 3);  // four chunks, the last one short
    auto second = pattern(70000, 9);
    auto queued = out->send.try_write_all(first);
    CO_ASSERT_TRUE(queued.has_value());
    EXPECT_TRUE(*queued);
    auto too_much = out->send.try_write_all(std::vector<std::uint8_t>(2 * 1024 * 1024 + 1, 1));
    CO_ASSERT_TRUE(too_much.has_value());
    EXPECT_FALSE(*too_much);
    auto more = out->send.try_write_all(second);  // still within the send buffer
    CO_ASSERT_TRUE(more.has_value());
    EXPECT_TRUE(*more);
    EXPECT_TRUE(out->send.finish().has_value());
    auto after = out->send.try_write_all(second);
    CO_ASSERT_FALSE(after.has_value());
    EXPECT_EQ(after.error().kind, NetError::Kind::kState);
    EXPECT_EQ(after.error().text, "stream is finished for writing");
    auto in = co_await s.accept_bi();
    CO_ASSERT_TRUE(in.has_value());
    auto all = co_await in->recv.read_to_end(1 << 20);
    CO_ASSERT_TRUE(all.has_value());
    auto expected = first;
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(*all, expected);
  }(c, s));
}

// Each reader gives every byte once, in chunks that are never empty and
// never above its limit (64 KiB at most), then the end.
TEST_F(QuicTest, ReadChunksAreAtMostTheirLimit) {
  struct Case {
    const char* reader;
    bool as_string;
    std::size_t max;
  };
  const Case cases[] = {
      {"read_chunk", false, kMaxChunk},
      {"read_chunk", false, 1000},
      {"read_string", true, kMaxChunk},
      {"read_string", true, 1000},
      {"read_string above the largest chunk", true, 10 * kMaxChunk},
  };
  auto server = bind(1, accepting());
  auto client = bind(2);
  auto [c, s] = pair(*client, *server);
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.reader) + " max " + std::to_string(tc.max));
    run(rt, [](Connection& c, Connection& s, Case tc) -> Task<void> {
      auto out = co_await c.open_bi();
      EXPECT_TRUE(out.has_value());
      if (!out) co_return;
      auto data = pattern(400000, 5);
      EXPECT_TRUE((co_await out->send.write_all(data)).has_value());
      EXPECT_TRUE(out->send.finish().has_value());
      auto in = co_await s.accept_bi();
      EXPECT_TRUE(in.has_value());
      if (!in) co_return;
      const std::size_t limit = std::min(tc.max, kMaxChunk);
      std::vector<std::uint8_t> all;
      for (;;) {
        std::vector<std::uint8_t> piece;
        if (tc.as_string) {
          auto chunk = co_await in->recv.read_string(tc.max);
          EXPECT_TRUE(chunk.has_value());
          if (!chunk || !*chunk) break;
          piece.assign((*chunk)->begin(), (*chunk)->end());
        } else {
          auto chunk = co_await in->recv.read_chunk(tc.max);
          EXPECT_TRUE(chunk.has_value());
          if (!chunk || !*chunk) break;
          piece = std::move(**chunk);
        }
        EXPECT_FALSE(piece.empty());
        EXPECT_LE(piece.size(), limit);
        all.insert(all.end(), piece.begin(), piece.end());
      }
      EXPECT_EQ(all, data);
    }(c, s, tc));
  }
}


// A dial gives each of the peer's addresses but the last the handshake
// limit and then tries the next; the last address has no limit of its own,
// so a caller's bound (longer than that limit) decides when the dial ends.
TEST_F(QuicTest, OnlyALaterAddressCutsADialShort) {
  EndpointConfig quick;
  quick.handshake_timeout = 200ms;
  auto server = bind(1, accepting());
  auto client = bind(2, quick);
  // A UDP port that takes datagrams and never answers.
  asio::ip::udp::socket silent(rt.context(), loopback());

  // Silent first, the server second: the dial moves on and gets through.
  EndpointAddr both{server->id(), {IpAddr{silent.local_endpoint()}, IpAddr{server->local_addr()}}};
  auto dialed = run(rt, client->connect(both, std::string(kAlpn)));
  ASSERT_TRUE(dialed.has_value()) << dialed.error().text;
  EXPECT_EQ(dialed->remote_id(), server->id());

  // Silent alone: still waiting well past the limit, until the caller's own
  // deadline ends it.
  auto alone = rt.block_on(
      with_timeout(1500ms, client->connect(EndpointAddr::direct(server->id(), silent.local_endpoint()),
                                           std::string(kAlpn))));
  ASSERT_FALSE(alone.has_value()) << "the dial ended on its own: "
                                  << (*alone ? std::string("connected") : (*alone).error().text);
}

// A stream held up by flow control costs nothing while it waits: once the
// reader's window is used up and the send buffer is full, neither end sends
// or wakes for it, whether or not a writer waits for room. The bound is
// process CPU time (both endpoints, every thread) over a quiet spell, far
// above what an idle connection uses and far below a busy loop.
TEST_F(QuicTest, StreamBlockedByFlowControlCostsNothing) {
  struct Case {
    const char* name;
    bool writer_waits;  // a write for more than the buffer takes is pending
  };
  const Case cases[] = {{"a writer waits for room", true}, {"nothing more to write", false}};
  constexpr std::uint64_t kPiece = kMaxChunk;
  // Everything the peer takes without reading, and what the buffer holds.
  constexpr std::uint64_t kStalledAt = detail::kStreamWindow + detail::kSendBuffer;
  constexpr auto kQuiet = 2s;
  constexpr auto kMostCpu = 100ms;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto server = bind(1, accepting());
    auto client = bind(2);
    auto [c, s] = pair(*client, *server);
    struct Progress {
      std::mutex mu;
      std::condition_variable cv;
      std::uint64_t written = 0;
      bool ended = false;
    };
    auto progress = std::make_shared<Progress>();
    rt.spawn([](Connection c, std::shared_ptr<Progress> progress, bool more) -> Task<void> {
      auto out = co_await c.open_bi();
      if (out) {
        auto piece = pattern(kPiece, 1);
        for (std::uint64_t done = 0; more || done < kStalledAt; done += kPiece) {
          if (!co_await out->send.write_all(piece)) break;
          std::lock_guard lock(progress->mu);
          progress->written = done + kPiece;
          progress->cv.notify_all();
        }
        // The stream stays open (dropping it would reset it) until the end.
        co_await c.closed();
      }
      std::lock_guard lock(progress->mu);
      progress->ended = true;
      progress->cv.notify_all();
    }(c, progress, tc.writer_waits));
    // The peer takes the stream and never reads it.
    auto in = run(rt, s.accept_bi());
    ASSERT_TRUE(in.has_value()) << in.error().text;

    std::unique_lock lock(progress->mu);
    ASSERT_TRUE(progress->cv.wait_for(lock, testing::kDeadline, [&] {
      return progress->written >= kStalledAt || progress->ended;
    }));
    ASSERT_EQ(progress->written, kStalledAt);
    lock.unlock();
    // Traffic the other way still flows and makes the sender flush.
    auto poked = run(rt, in->send.write_all(pattern(100, 2)));
    ASSERT_TRUE(poked.has_value()) << poked.error().text;
    lock.lock();
    const auto cpu0 = platform::process_cpu_time();
    // No further progress is possible, and none is made.
    EXPECT_FALSE(progress->cv.wait_for(lock, kQuiet, [&] { return progress->written != kStalledAt; }));
    const auto used = platform::process_cpu_time() - cpu0;
    EXPECT_LT(used, kMostCpu) << "CPU used over " << kQuiet.count() << " s of stall: "
                              << std::chrono::duration_cast<std::chrono::milliseconds>(used).count() << " ms";
    lock.unlock();

    // The connection still works: closing it ends the waiting writer.
    c.close(0, "done");
    lock.lock();
    EXPECT_TRUE(progress->cv.wait_for(lock, testing::kDeadline, [&] { return progress->ended; }));
  }
}

}  // namespace
}  // namespace qev::net
