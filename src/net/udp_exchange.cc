/*
 * Performs one UDP request and reply as a single coroutine: split the server name, resolve it,
 * open a socket, send, receive, check the sender. The first step that fails ends the exchange with
 * a text error. Socket and resolver errors are redirected into error codes instead of being
 * thrown.
 */
#include "net/udp_exchange.h"

#include <algorithm>

#include <asio/ip/udp.hpp>
#include <asio/redirect_error.hpp>
#include <fmt/format.h>

#include "net/endpoint_addr.h"

namespace qev::net {
namespace {

using Udp = asio::ip::udp;

// The largest UDP payload (65535 less the IPv4 and UDP headers).
constexpr std::size_t kMaxDatagram = 65507;

// "host:port" -> (host, port); IPv6 literals in brackets.
std::expected<std::pair<std::string, std::string>, std::string> split_host_port(std::string_view server) {
  // The last colon separates the port, so the colons of a bracketed IPv6 literal stay in the host:
  // "[::1]:123" gives "::1" and "123". The port is not checked to be a number here; the resolver
  // gets it as text.
  auto colon = server.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == server.size()) {
    return std::unexpected(fmt::format("server \"{}\" names no port", server));
  }
  std::string_view host = server.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return std::unexpected(fmt::format("server \"{}\" names no host", server));
  return std::pair{std::string(host), std::string(server.substr(colon + 1))};
}

Task<std::error_code> send_to(Udp::socket& socket, std::span<const std::uint8_t> data, Udp::endpoint to) {
  std::error_code ec;
  co_await socket.async_send_to(asio::buffer(data.data(), data.size()), to,
                                asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

// n means something only when ec is clear.
struct Received {
  std::error_code ec;
  std::size_t n = 0;
};

// The socket, the buffer and `from` are the caller's and must outlive the task, since the receive
// writes into them.
Task<Received> receive_from(Udp::socket& socket, std::span<std::uint8_t> into, Udp::endpoint& from) {
  Received r;
  r.n = co_await socket.async_receive_from(asio::buffer(into.data(), into.size()), from,
                                           asio::redirect_error(asio::use_awaitable, r.ec));
  co_return r;
}

}  // namespace

Task<std::expected<std::vector<std::uint8_t>, std::string>> udp_exchange(
    std::string_view server, std::span<const std::uint8_t> request, std::size_t max_reply,
    std::chrono::steady_clock::duration timeout) {
  auto parts = split_host_port(server);
  if (!parts) co_return std::unexpected(parts.error());
  auto ex = co_await asio::this_coro::executor;

  Udp::resolver resolver(ex);
  std::error_code ec;
  // Restricted to IPv4 to match the socket opened below.
  auto results = co_await resolver.async_resolve(Udp::v4(), parts->first, parts->second,
                                                 asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(fmt::format("resolve {}: {}", server, ec.message()));
  if (results.empty()) co_return std::unexpected(fmt::format("resolve {}: no address", server));
  Udp::endpoint target = results.begin()->endpoint();

  Udp::socket socket(ex);
  socket.open(Udp::v4(), ec);
  if (!ec) socket.bind(Udp::endpoint(Udp::v4(), 0), ec);
  if (ec) co_return std::unexpected(fmt::format("bind: {}", ec.message()));

  auto sent = co_await with_timeout(timeout, send_to(socket, request, target));
  // Two layers of failure: an empty result is the time-out, while a set error code inside it is
  // the send's own error.
  if (!sent) co_return std::unexpected(std::string("send timed out"));
  if (*sent) co_return std::unexpected(fmt::format("send: {}", sent->message()));

  // Room for the largest datagram, cut to `max_reply` below. A receive
  // that truncates fails at once on Windows when the datagram is already
  // queued, yet the system still posts a completion for it; asio then
  // completes the operation a second time, after its memory is freed.
  std::vector<std::uint8_t> reply(kMaxDatagram);
  Udp::endpoint from;
  // Starts a fresh time-out, so send and receive together may take up to twice `timeout`.
  auto got = co_await with_timeout(timeout, receive_from(socket, reply, from));
  if (!got) co_return std::unexpected(std::string("receive timed out"));
  if (got->ec) co_return std::unexpected(fmt::format("receive: {}", got->ec.message()));
  // The socket is not connected, so a datagram from elsewhere can arrive on its port. Address and
  // port must both match, and a stray datagram ends the exchange instead of being skipped.
  if (from != target) {
    co_return std::unexpected(fmt::format("reply from {} instead of {}", socket_addr_to_string(from),
                                          socket_addr_to_string(target)));
  }
  // With max_reply 48, a datagram of 60 bytes is cut to 48 and one of 20 stays at 20. The caller
  // gets no sign that a reply was cut.
  reply.resize(std::min(got->n, max_reply));
  co_return reply;
}

}  // namespace qev::net
