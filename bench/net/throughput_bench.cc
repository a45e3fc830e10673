// Stream throughput on loopback: QUIC with one stream and with four, next to
// TCP loopback moving the same bytes through the same runtime.
#include <benchmark/benchmark.h>

#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "net/quic.h"
#include "net/runtime.h"

namespace qev::net {
namespace {

// Each timed iteration moves kTotal bytes one way and passes only if every receiver counted
// exactly its share and every sender then saw the other side end the stream. The QUIC benchmark
// keeps one connection pair for its whole run and opens fresh streams on it, while the TCP
// benchmark keeps only its acceptor and connects fresh sockets, so TCP connection setup is part of
// its timed work. In both, senders and receivers run as coroutines in one TaskSet, which is
// drained before the iteration ends.
constexpr std::size_t kTotal = 64u << 20;
constexpr std::size_t kBlock = 64u << 10;
constexpr std::string_view kAlpn = "qev-core/bench/0";

// Members are destroyed in reverse order, so rt, declared first, outlives the endpoints and
// connections built on it.
struct QuicPair {
  Runtime rt{2};
  std::shared_ptr<Endpoint> server;
  std::shared_ptr<Endpoint> client;
  Connection c;
  Connection s;

  QuicPair() {
    std::array<std::uint8_t, 32> a{}, b{};
    a.fill(1);
    b.fill(2);
    // Port 0 lets the system pick a free port, which is why the dial below asks the server for its
    // local_addr().
    auto lo = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
    EndpointConfig cfg;
    cfg.alpns = {std::string(kAlpn)};
    server = *Endpoint::bind(rt, a, lo, cfg);
    client = *Endpoint::bind(rt, b, lo);
    auto [x, y] = rt.block_on([](QuicPair& p) -> Task<std::pair<Connection, Connection>> {
      auto dialed = co_await p.client->connect(EndpointAddr::direct(p.server->id(), p.server->local_addr()),
                                               std::string(kAlpn));
      auto accepted = co_await p.server->accept();
      if (!dialed || !accepted) throw std::runtime_error("no connection");
      co_return std::pair{std::move(*dialed), std::move(*accepted)};
    }(*this));
    c = std::move(x);
    s = std::move(y);
  }
  ~QuicPair() {
    // Both connection handles are given up before their endpoints close, and rt still exists while
    // this body runs.
    c = Connection();
    s = Connection();
    client->close();
    server->close();
  }
};

// Sends `bytes` on each of `streams` streams; the server drains them.
Task<bool> quic_transfer(QuicPair& p, int streams, std::size_t bytes) {
  auto ex = co_await asio::this_coro::executor;
  TaskSet<bool> set(ex);
  for (int i = 0; i < streams; ++i) {
    // The lambda object is gone once this statement ends, but its coroutine runs on. Connection
    // and size are therefore by-value parameters, which live in the coroutine frame; captures
    // would dangle.
    set.spawn([](Connection c, std::size_t n) -> Task<bool> {
      auto s = co_await c.open_bi();
      if (!s) co_return false;
      std::vector<std::uint8_t> block(kBlock, 0x5a);
      for (std::size_t done = 0; done < n; done += kBlock) {
        if (!co_await s->send.write_all(block)) co_return false;
      }
      if (!s->send.finish()) co_return false;
      // Wait for the server's finish, which comes after it read everything.
      auto end = co_await s->recv.read_chunk();
      // The outer value means the read did not fail, the empty inner one means end of stream. Data
      // arriving here counts as a failure.
      co_return end.has_value() && !end->has_value();
    }(p.c, bytes));
    set.spawn([](Connection c, std::size_t n) -> Task<bool> {
      // Receivers are not matched to particular senders. That works because all streams carry the
      // same n.
      auto s = co_await c.accept_bi();
      if (!s) co_return false;
      std::vector<std::uint8_t> buf(kMaxChunk);
      std::size_t got = 0;
      for (;;) {
        auto k = co_await s->recv.read_some(buf);
        if (!k) co_return false;
        if (!*k) break;
        got += **k;
      }
      // A wrong count returns false without finishing the stream.
      co_return got == n && s->send.finish().has_value();
    }(p.s, bytes));
  }
  // A failed task does not stop the loop: the remaining results are still collected, so no task
  // outlives p or the iteration.
  bool ok = true;
  while (auto r = co_await set.next()) ok = ok && r->index() == 0 && std::get<0>(*r);
  co_return ok;
}

void BM_QuicStreams(benchmark::State& state) {
  QuicPair p;
  int streams = static_cast<int>(state.range(0));
  // Senders write whole blocks, so the share must be a multiple of kBlock. Four streams get 16
  // MiB, or 256 blocks, each; three would get 22369621 bytes, send 342 blocks (22413312 bytes) and
  // fail the receiver's count.
  std::size_t per_stream = kTotal / streams;
  for (auto _ : state) {
    if (!p.rt.block_on(quic_transfer(p, streams, per_stream))) state.SkipWithError("transfer failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
}
// Wall time is used because the calling thread's CPU time would miss work done on other threads.
BENCHMARK(BM_QuicStreams)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_TcpStreams(benchmark::State& state) {
  Runtime rt(2);
  int streams = static_cast<int>(state.range(0));
  std::size_t per_stream = kTotal / streams;
  asio::ip::tcp::acceptor acceptor(rt.context(), {asio::ip::make_address("127.0.0.1"), 0});
  auto addr = acceptor.local_endpoint();
  for (auto _ : state) {
    bool ok = rt.block_on([](asio::ip::tcp::acceptor& acc, asio::ip::tcp::endpoint addr, int streams,
                             std::size_t n) -> Task<bool> {
      auto ex = co_await asio::this_coro::executor;
      TaskSet<bool> set(ex);
      for (int i = 0; i < streams; ++i) {
        set.spawn([](asio::ip::tcp::endpoint addr, std::size_t n) -> Task<bool> {
          asio::ip::tcp::socket sock(co_await asio::this_coro::executor);
          co_await sock.async_connect(addr, asio::use_awaitable);
          std::vector<std::uint8_t> block(kBlock, 0x5a);
          for (std::size_t done = 0; done < n; done += kBlock) {
            co_await asio::async_write(sock, asio::buffer(block), asio::use_awaitable);
          }
          // Only the sending half closes: the receiver sees end of file, and this socket can still
          // read the receiver's own end.
          sock.shutdown(asio::ip::tcp::socket::shutdown_send);
          std::uint8_t b;
          std::error_code ec;
          co_await sock.async_read_some(asio::buffer(&b, 1), asio::redirect_error(asio::use_awaitable, ec));
          co_return ec == asio::error::eof;
        }(addr, n));
        // The acceptor has been listening since it was constructed, so the connect spawned above
        // succeeds whether it runs before or after this accept.
        auto sock = co_await acc.async_accept(asio::use_awaitable);
        set.spawn([](asio::ip::tcp::socket sock, std::size_t n) -> Task<bool> {
          std::vector<std::uint8_t> buf(kBlock);
          std::size_t got = 0;
          for (;;) {
            std::error_code ec;
            auto k = co_await sock.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
            // Any error ends the loop, not just end of file; the byte count below tells a complete
            // transfer from a broken one.
            if (ec) break;
            got += k;
          }
          sock.shutdown(asio::ip::tcp::socket::shutdown_send);
          co_return got == n;
        }(std::move(sock), n));
      }
      bool ok = true;
      while (auto r = co_await set.next()) ok = ok && r->index() == 0 && std::get<0>(*r);
      co_return ok;
    }(acceptor, addr, streams, per_stream));
    if (!ok) state.SkipWithError("transfer failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
}
BENCHMARK(BM_TcpStreams)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

}  // namespace
}  // namespace qev::net
