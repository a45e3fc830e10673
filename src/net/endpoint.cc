/*
 * Runs QUIC endpoints and connections over one UDP socket, with ngtcp2 as the protocol engine. An
 * Endpoint and its connections share an EndpointCore, and the core's mutex guards connection state
 * too, which is why Connection methods lock through `ep`. The waiting methods share one pattern:
 * check the state under the lock, register a waiter before releasing it, await, then check again,
 * since a wake is no promise that the condition holds. A wait that yields false means
 * cancellation.
 */
#include <cstring>

#include <fmt/format.h>

#include "net/quic.h"
#include "net/quic_core.h"
#include "platform/hex.h"

namespace qev::net {

using detail::ConnCore;
using detail::ConnHold;
using detail::EndpointCore;

Endpoint::Endpoint(std::shared_ptr<EndpointCore> core) : core_(std::move(core)) {}

Endpoint::~Endpoint() { close(); }

std::expected<std::shared_ptr<Endpoint>, std::string> Endpoint::bind(
    Runtime& rt, std::span<const std::uint8_t, 32> secret, const asio::ip::udp::endpoint& addr,
    EndpointConfig config) {
  auto tls = detail::TlsIdentity::make(secret);
  if (!tls) return std::unexpected(tls.error());
  // TLS carries an ALPN name behind a one-byte length, so 0 and 256 bytes are both refused before
  // a socket is opened.
  for (auto& a : config.alpns) {
    if (a.empty() || a.size() > 255) return std::unexpected(std::string("an ALPN must be 1 to 255 bytes"));
  }
  auto core = std::make_shared<EndpointCore>(rt.context(), std::move(*tls), std::move(config));
  std::error_code ec;
  core->socket.open(addr.protocol(), ec);
  // Skipped when the open failed, so `ec` still holds the first error for the message below.
  if (!ec) core->socket.bind(addr, ec);
  if (ec) return std::unexpected(fmt::format("{}: {}", socket_addr_to_string(addr), ec.message()));
  core->socket.non_blocking(true, ec);
  // Room for bursts; the kernel caps these at its own maximum.
  std::error_code ignored;
  core->socket.set_option(asio::socket_base::receive_buffer_size(4 << 20), ignored);
  core->socket.set_option(asio::socket_base::send_buffer_size(4 << 20), ignored);
  // Read back after the bind because `addr` may ask for port 0; this gives the port the system
  // chose.
  core->local = core->socket.local_endpoint(ec);
  if (ec) return std::unexpected(ec.message());
  {
    std::lock_guard lock(core->mu);
    core->start_receive_locked();
  }
  return std::make_shared<Endpoint>(std::move(core));
}

const PublicKey& Endpoint::id() const { return core_->tls.public_key(); }

asio::ip::udp::endpoint Endpoint::local_addr() const { return core_->local; }

void Endpoint::close() {
  // The destructor calls this as well, so it has to accept an endpoint that was closed by hand
  // before.
  if (!core_) return;
  std::lock_guard lock(core_->mu);
  if (!core_->closed) core_->close_all_locked();
}

Task<std::expected<Connection, NetError>> Endpoint::connect(EndpointAddr peer, std::string alpn) {
  // This copy lives in the coroutine frame and keeps the core alive if the Endpoint is dropped
  // during a wait.
  auto core = core_;
  auto fail = [](std::string text) {
    return std::unexpected(NetError{NetError::Kind::kConnect, std::move(text)});
  };
  if (alpn.empty() || alpn.size() > 255) co_return fail("an ALPN must be 1 to 255 bytes");
  std::vector<asio::ip::udp::endpoint> targets;
  for (auto& t : peer.addrs) {
    if (auto* ip = std::get_if<IpAddr>(&t)) targets.push_back(ip->addr);
  }
  if (targets.empty()) {
    co_return fail(fmt::format("endpoint {} has no direct address (relay and custom transports are not available)",
                               platform::hex_lower(peer.id)));
  }
  std::string last;
  std::erase_if(targets, [&](const asio::ip::udp::endpoint& target) {
    if (target.protocol() == core->local.protocol()) return false;
    last = fmt::format("{}: address family differs from the local socket", socket_addr_to_string(target));
    return true;
  });
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const auto& target = targets[i];
    // Only a later address cuts an attempt short; the last one has as long
    // as the caller gives the dial.
    const bool handshake_limit = i + 1 < targets.size();
    std::shared_ptr<ConnHold> hold;
    {
      std::lock_guard lock(core->mu);
      // Checked again for each target, so closing the endpoint between two attempts ends the whole
      // dial.
      if (core->closed) co_return fail("endpoint closed");
      auto c = core->new_client_locked(target, peer.id, alpn, handshake_limit);
      // A client that cannot be created counts as one failed address, not as a failed dial.
      if (!c) {
        last = c.error();
        continue;
      }
      hold = std::make_shared<ConnHold>(*c);
      core->flush_locked(**c);
    }
    // Dropping `hold` (failure, cancellation) closes the half-made connection.
    for (;;) {
      std::shared_ptr<Waiter> waiter;
      {
        std::lock_guard lock(core->mu);
        auto& c = *hold->c;
        // A peer may close at once after the handshake, in the same flight
        // the dialer reads: the dial still made its connection, and the
        // close is what its first use reports.
        if (c.state == ConnCore::State::kOpen || c.established) co_return Connection(hold);
        // Closed before it was established. The break leaves just the waiting loop, and the outer
        // loop goes on to the next address.
        if (c.close_info) {
          last = fmt::format("{}: {}", socket_addr_to_string(target), c.close_info->text);
          break;
        }
        waiter = c.state_waiters.add();
      }
      if (!co_await waiter->wait()) {
        co_return std::unexpected(NetError{NetError::Kind::kCancelled, "cancelled"});
      }
    }
  }
  // `last` is set on each path to this point, and a later failure replaces an earlier one: with
  // three failed attempts the caller sees the third one's text.
  co_return fail(last);
}

Task<std::expected<Connection, NetError>> Endpoint::accept() {
  auto core = core_;
  for (;;) {
    std::shared_ptr<Waiter> waiter;
    {
      std::lock_guard lock(core->mu);
      while (!core->accept_queue.empty()) {
        auto c = std::move(core->accept_queue.front());
        core->accept_queue.pop_front();
        // A connection can close while it sits in the queue. Such entries are popped and dropped,
        // so the caller gets one that was open at this check.
        if (c->state == ConnCore::State::kOpen) co_return Connection(std::make_shared<ConnHold>(c));
      }
      if (core->closed) co_return std::unexpected(NetError{NetError::Kind::kClosed, "endpoint closed"});
      waiter = core->acceptors.add();
    }
    if (!co_await waiter->wait()) co_return std::unexpected(NetError{NetError::Kind::kCancelled, "cancelled"});
  }
}

// --- Connection ---

PublicKey Connection::remote_id() const { return hold_->c->remote_id; }

std::string Connection::alpn() const {
  std::lock_guard lock(hold_->c->ep->mu);
  return hold_->c->alpn;
}

std::vector<PathInfo> Connection::paths() const {
  auto& c = *hold_->c;
  std::lock_guard lock(c.ep->mu);
  // Without a live connection ngtcp2 is not asked; the stored remote address is reported as a
  // closed path instead.
  if (!c.live()) return {PathInfo{c.remote, true}};
  const ngtcp2_path* p = ngtcp2_conn_get_path(c.conn);
  asio::ip::udp::endpoint remote;
  // ngtcp2 gives the current path as a raw socket address. The length is capped at the endpoint's
  // capacity, and resize then records it, for example 16 bytes for IPv4 on Linux.
  std::memcpy(remote.data(), p->remote.addr, std::min<std::size_t>(p->remote.addrlen, remote.capacity()));
  remote.resize(std::min<std::size_t>(p->remote.addrlen, remote.capacity()));
  return {PathInfo{remote, false}};
}

bool Connection::is_closed() const {
  std::lock_guard lock(hold_->c->ep->mu);
  return hold_->c->close_info.has_value();
}

std::optional<CloseInfo> Connection::close_info() const {
  std::lock_guard lock(hold_->c->ep->mu);
  return hold_->c->close_info;
}

void Connection::close(std::uint64_t code, std::string_view reason) {
  auto& c = *hold_->c;
  std::lock_guard lock(c.ep->mu);
  c.ep->close_conn_locked(c, code, reason, CloseInfo::Kind::kLocal);
}

Task<CloseInfo> Connection::closed() {
  // Holding a reference of its own keeps the connection from being closed by the drop of the last
  // Connection while this waits.
  auto hold = hold_;
  auto& c = *hold->c;
  for (;;) {
    std::shared_ptr<Waiter> waiter;
    {
      std::lock_guard lock(c.ep->mu);
      if (c.close_info) co_return *c.close_info;
      waiter = c.state_waiters.add();
    }
    if (!co_await waiter->wait()) {
      // The result type has no error side, so a cancelled wait also comes back as kLocal with code
      // 0. The connection may still be open then; the text tells the two apart.
      co_return CloseInfo{CloseInfo::Kind::kLocal, 0, "", "cancelled while waiting for close"};
    }
  }
}

Task<std::expected<BiStream, NetError>> Connection::open_bi() {
  auto hold = hold_;
  auto& c = *hold->c;
  for (;;) {
    std::shared_ptr<Waiter> waiter;
    {
      std::lock_guard lock(c.ep->mu);
      if (!c.live()) co_return std::unexpected(detail::closed_error(c));
      std::int64_t id = -1;
      int rv = ngtcp2_conn_open_bidi_stream(c.conn, &id, nullptr);
      if (rv == 0) {
        auto s = std::make_shared<detail::StreamCore>();
        s->id = id;
        s->local = true;
        // One stream gets two handles, for sending and receiving, and both are marked as held
        // before the lock is released.
        s->send_handle = s->recv_handle = true;
        c.streams[id] = s;
        co_return BiStream{SendStream(hold, s), RecvStream(hold, s)};
      }
      // Blocked means the peer's limit on streams is used up for now, so the call waits among the
      // openers and tries again. Other codes end the call with kState.
      if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) {
        co_return std::unexpected(NetError{NetError::Kind::kState, fmt::format("open stream: {}", ngtcp2_strerror(rv))});
      }
      waiter = c.openers.add();
    }
    if (!co_await waiter->wait()) co_return std::unexpected(NetError{NetError::Kind::kCancelled, "cancelled"});
  }
}

Task<std::expected<BiStream, NetError>> Connection::accept_bi() {
  auto hold = hold_;
  auto& c = *hold->c;
  for (;;) {
    std::shared_ptr<Waiter> waiter;
    {
      std::lock_guard lock(c.ep->mu);
      // Queued streams come before the liveness check, so those that arrived before a close are
      // still handed out. open_bi checks the other way round, because a dead connection cannot
      // open a stream.
      if (!c.incoming.empty()) {
        auto s = std::move(c.incoming.front());
        c.incoming.pop_front();
        s->send_handle = s->recv_handle = true;
        co_return BiStream{SendStream(hold, s), RecvStream(hold, s)};
      }
      if (!c.live()) co_return std::unexpected(detail::closed_error(c));
      waiter = c.acceptors.add();
    }
    if (!co_await waiter->wait()) co_return std::unexpected(NetError{NetError::Kind::kCancelled, "cancelled"});
  }
}

}  // namespace qev::net
