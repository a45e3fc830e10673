// What the network host and pairing use of the endpoint: dialing with an
// ALPN (failures as EndpointError) and the identity and address questions.
#pragma once

#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "net/endpoint_addr.h"
#include "net/endpoint_error.h"
#include "net/quic.h"

namespace qev::net {

// Mesh connections between network hosts.
inline constexpr std::string_view kMeshAlpn = "qev-core/net/0";

// Binds an endpoint; a failure is EndpointError kBind.
std::expected<std::shared_ptr<Endpoint>, EndpointError> bind_endpoint(
    Runtime& rt, std::span<const std::uint8_t, 32> secret, const asio::ip::udp::endpoint& addr,
    EndpointConfig config = {});

// Connects with `alpn`; no time-out of its own (callers bound it).
Task<std::expected<Connection, EndpointError>> connect_alpn(Endpoint& endpoint, EndpointAddr peer,
                                                            std::string_view alpn);
Task<std::expected<Connection, EndpointError>> connect_mesh(Endpoint& endpoint, EndpointAddr peer);

// The endpoint's own id and the addresses it knows for itself: its bound
// address, or each local interface address when bound to a wildcard address.
EndpointAddr endpoint_local_addr(const Endpoint& endpoint);
PublicKey endpoint_public_key(const Endpoint& endpoint);
std::string endpoint_public_key_hex(const Endpoint& endpoint);
// The remote side of `conn`: its id and the remote addresses of its open
// paths (none once the connection is closed).
EndpointAddr endpoint_address(const Connection& conn);

}  // namespace qev::net
