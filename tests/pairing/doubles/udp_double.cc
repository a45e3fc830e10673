/*
 * Runs a UDP server on loopback: the constructor opens two sockets on ports the system picks and
 * starts one receive coroutine. That coroutine stores each datagram, wakes the waiters and then
 * answers as the script says. Test threads read the stored datagrams under a mutex. The destructor
 * closes both sockets on the strand and waits for that, so the runtime must still be running at
 * that point.
 */
#include "pairing/doubles/udp_double.h"

#include <condition_variable>
#include <future>
#include <stdexcept>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>

#include "pairing/ceremony_clock.h"

namespace qev::pairing::testing {

using Udp = asio::ip::udp;

struct UdpDouble::State {
  // The strand is declared before the sockets because both are built from it.
  explicit State(net::Runtime& rt) : strand(rt.make_strand()), socket(strand), other(strand) {}
  // Every use of the sockets runs on this strand.
  asio::strand<asio::io_context::executor_type> strand;
  // Read by the coroutine without a lock, so it must be set before the coroutine starts and left
  // alone afterwards.
  UdpScript script;
  Udp::socket socket;
  Udp::socket other;
  std::uint16_t port = 0;
  // Guards the datagram list, which the coroutine fills while test threads read it.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<std::vector<std::uint8_t>> got;
};

namespace {

std::vector<std::uint8_t> reply_for(const UdpScript& script) {
  // The low 32 bits go out big-endian in bytes 40 to 43; a unix time of 0 becomes 2208988800, sent
  // as 83 AA 7E 80.
  std::uint64_t secs = script.raw_seconds ? *script.raw_seconds
                                          : (script.unix_time ? script.unix_time() : unix_now()) + kNtpUnixDelta;
  std::vector<std::uint8_t> reply(48, 0);
  reply[0] = 0x24;  // version 4, server
  reply[40] = static_cast<std::uint8_t>(secs >> 24);
  reply[41] = static_cast<std::uint8_t>(secs >> 16);
  reply[42] = static_cast<std::uint8_t>(secs >> 8);
  reply[43] = static_cast<std::uint8_t>(secs);
  // Resized last, so the writes above stay in bounds even when the script asks for a shorter
  // reply.
  reply.resize(script.reply_len, 0);
  return reply;
}

net::Task<void> serve(std::shared_ptr<UdpDouble::State> s) {
  // Room for any datagram (a QUIC dial to loopback sends them far larger
  // than 2 KiB): on Windows a receive that truncates a datagram already
  // queued fails at once and is also posted as a completion, which asio
  // then runs a second time on freed memory.
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    Udp::endpoint from;
    std::error_code ec;
    auto n = co_await s->socket.async_receive_from(asio::buffer(buf), from,
                                                   asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted || !s->socket.is_open()) co_return;
    // Other receive errors lose one datagram, not the server.
    if (ec) continue;
    {
      std::lock_guard lock(s->mu);
      s->got.emplace_back(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    }
    s->cv.notify_all();
    if (!s->script.answer) continue;
    auto reply = reply_for(s->script);
    auto& out = s->script.from_other_port ? s->other : s->socket;
    co_await out.async_send_to(asio::buffer(reply), from, asio::redirect_error(asio::use_awaitable, ec));
  }
}

}  // namespace

UdpDouble::UdpDouble(net::Runtime& rt, UdpScript script) : state_(std::make_shared<State>(rt)) {
  state_->script = std::move(script);
  auto loopback = asio::ip::make_address_v4("127.0.0.1");
  state_->socket.open(Udp::v4());
  state_->socket.bind(Udp::endpoint(loopback, 0));
  state_->other.open(Udp::v4());
  state_->other.bind(Udp::endpoint(loopback, 0));
  state_->port = state_->socket.local_endpoint().port();
  // The coroutine holds its own reference to the state, which therefore outlives this object if
  // the loop ends later.
  asio::co_spawn(state_->strand, serve(state_), asio::detached);
}

UdpDouble::~UdpDouble() {
  // Closing on the socket's own executor ends the receive loop.
  auto s = state_;
  std::promise<void> closed;
  asio::post(s->strand, [s, &closed] {
    std::error_code ec;
    s->socket.close(ec);
    s->other.close(ec);
    closed.set_value();
  });
  // The posted handler uses the local promise by reference, so this wait must not be dropped.
  closed.get_future().wait();
}

std::string UdpDouble::server() const { return "127.0.0.1:" + std::to_string(state_->port); }
std::uint16_t UdpDouble::port() const { return state_->port; }

std::size_t UdpDouble::received() const {
  std::lock_guard lock(state_->mu);
  return state_->got.size();
}

std::vector<std::vector<std::uint8_t>> UdpDouble::datagrams() const {
  std::lock_guard lock(state_->mu);
  return state_->got;
}

bool UdpDouble::wait_received(std::size_t n, std::chrono::milliseconds deadline) const {
  std::unique_lock lock(state_->mu);
  // Counts everything since construction, so it returns at once if enough has already come.
  return state_->cv.wait_for(lock, deadline, [&] { return state_->got.size() >= n; });
}

}  // namespace qev::pairing::testing
