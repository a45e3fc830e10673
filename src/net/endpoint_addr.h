// Endpoint ids and address records. An endpoint is named by its 32-byte
// Ed25519 public key; its address record adds the transport addresses at
// which it may be reached. The record's JSON form is what clients and the
// peer-address file see:
//   {"id": "<64 lowercase hex>", "addrs": [{"Ip": "127.0.0.1:4433"}, ...]}
// with "Relay" (URL text) and "Custom" ({"id", "data"}) as the other kinds.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <asio/ip/udp.hpp>
#include <nlohmann/json.hpp>

namespace qev::net {

using PublicKey = std::array<std::uint8_t, 32>;

// 64 hex digits (either case) -> key; also checks that it is a valid
// Ed25519 point of the main subgroup.
std::expected<PublicKey, std::string> public_key_from_hex(std::string_view hex);

// Socket address text: "1.2.3.4:5" or "[::1]:5".
std::string socket_addr_to_string(const asio::ip::udp::endpoint& ep);
std::expected<asio::ip::udp::endpoint, std::string> parse_socket_addr(std::string_view text);

struct RelayAddr {
  std::string url;
  auto operator<=>(const RelayAddr&) const = default;
};
struct IpAddr {
  asio::ip::udp::endpoint addr;
  bool operator==(const IpAddr& o) const { return addr == o.addr; }
  bool operator<(const IpAddr& o) const { return addr < o.addr; }
};
// A transport this system never makes itself; kept so records that carry one
// round-trip. `data` is hex text.
struct CustomAddr {
  std::uint64_t id = 0;
  std::string data;
  auto operator<=>(const CustomAddr&) const = default;
};
using TransportAddr = std::variant<RelayAddr, IpAddr, CustomAddr>;

struct EndpointAddr {
  PublicKey id{};
  std::set<TransportAddr> addrs;

  bool operator==(const EndpointAddr&) const = default;
  // The record with one direct address.
  static EndpointAddr direct(const PublicKey& id, const asio::ip::udp::endpoint& ep) {
    return EndpointAddr{id, {IpAddr{ep}}};
  }
};

nlohmann::ordered_json to_json(const EndpointAddr& addr);
std::expected<EndpointAddr, std::string> endpoint_addr_from_json(const nlohmann::json& j);
std::expected<EndpointAddr, std::string> endpoint_addr_from_json(const nlohmann::ordered_json& j);

}  // namespace qev::net
