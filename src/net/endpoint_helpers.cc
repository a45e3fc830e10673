/*
 * Wraps the QUIC endpoint for callers that want EndpointError instead of its own error types, and
 * builds address records for the local endpoint and for a connection's remote side.
 */
#include "net/endpoint_helpers.h"

#include "platform/hex.h"
#include "platform/interface_addresses.h"

namespace qev::net {

std::expected<std::shared_ptr<Endpoint>, EndpointError> bind_endpoint(
    Runtime& rt, std::span<const std::uint8_t, 32> secret, const asio::ip::udp::endpoint& addr,
    EndpointConfig config) {
  auto ep = Endpoint::bind(rt, secret, addr, std::move(config));
  if (!ep) return std::unexpected(EndpointError::bind(ep.error()));
  return std::move(*ep);
}

Task<std::expected<Connection, EndpointError>> connect_alpn(Endpoint& endpoint, EndpointAddr peer,
                                                            std::string_view alpn) {
  auto conn = co_await endpoint.connect(std::move(peer), std::string(alpn));
  // Just the text is carried over; a cancelled dial and a failed one both become kConnect.
  if (!conn) co_return std::unexpected(EndpointError::connect(conn.error().text));
  co_return std::move(*conn);
}

// A plain function that hands on connect_alpn's task. The ALPN view stays valid because it refers
// to a constant; `endpoint` must outlive the task.
Task<std::expected<Connection, EndpointError>> connect_mesh(Endpoint& endpoint, EndpointAddr peer) {
  return connect_alpn(endpoint, std::move(peer), kMeshAlpn);
}

namespace {

std::vector<asio::ip::address> interface_addresses(bool v6) {
  std::vector<asio::ip::address> out;
  for (const auto& a : platform::interface_addresses(v6)) {
    if (a.v6) {
      asio::ip::address_v6::bytes_type bytes;
      std::copy(a.bytes.begin(), a.bytes.end(), bytes.begin());
      // The scope id is kept because a link-local IPv6 address cannot be dialed without its
      // interface.
      out.push_back(asio::ip::address_v6(bytes, a.scope_id));
    } else {
      out.push_back(asio::ip::address_v4({a.bytes[0], a.bytes[1], a.bytes[2], a.bytes[3]}));
    }
  }
  return out;
}

}  // namespace

EndpointAddr endpoint_local_addr(const Endpoint& endpoint) {
  EndpointAddr addr;
  addr.id = endpoint.id();
  auto local = endpoint.local_addr();
  if (local.address().is_unspecified()) {
    for (auto& a : interface_addresses(local.address().is_v6())) {
      addr.addrs.insert(IpAddr{asio::ip::udp::endpoint(a, local.port())});
    }
  } else {
    addr.addrs.insert(IpAddr{local});
  }
  return addr;
}

PublicKey endpoint_public_key(const Endpoint& endpoint) { return endpoint.id(); }

std::string endpoint_public_key_hex(const Endpoint& endpoint) { return platform::hex_lower(endpoint.id()); }

EndpointAddr endpoint_address(const Connection& conn) {
  EndpointAddr addr;
  addr.id = conn.remote_id();
  for (auto& p : conn.paths()) {
    if (!p.closed) addr.addrs.insert(IpAddr{p.remote});
  }
  return addr;
}

}  // namespace qev::net
