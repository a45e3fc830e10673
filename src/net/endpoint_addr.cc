/*
 * Converts endpoint ids, socket addresses and whole address records between text or JSON and their
 * typed forms. Both public JSON readers forward to one template, addr_from_json, which checks the
 * id first and then reads each entry through transport_from_json; the first bad entry rejects the
 * record. Ip entries use parse_socket_addr when read and socket_addr_to_string when written. JSON
 * types are tested before values are taken out, so a malformed record comes back as error text.
 */
#include "net/endpoint_addr.h"

#include <algorithm>

#include <fmt/format.h>
#include <sodium.h>

#include "platform/decimal.h"
#include "platform/hex.h"

namespace qev::net {
namespace {

template <class Json>
std::expected<TransportAddr, std::string> transport_from_json(const Json& j) {
  // The single key names the kind of address, so an object with both "Ip" and "Relay" would be
  // ambiguous and is refused.
  if (!j.is_object() || j.size() != 1) {
    return std::unexpected(std::string("each entry of addrs must be an object with exactly one key"));
  }
  auto it = j.begin();
  const std::string& key = it.key();
  const auto& value = it.value();
  if (key == "Relay") {
    if (!value.is_string()) return std::unexpected(std::string("Relay address must be a string"));
    return RelayAddr{value.template get<std::string>()};
  }
  if (key == "Ip") {
    if (!value.is_string()) return std::unexpected(std::string("Ip address must be a string"));
    auto ep = parse_socket_addr(value.template get<std::string>());
    if (!ep) return std::unexpected(ep.error());
    return IpAddr{*ep};
  }
  if (key == "Custom") {
    // The contains checks must come first: operator[] on a const JSON object requires the key to
    // exist. An id of 5 read from text is unsigned, while -1 and 5.0 are refused.
    if (!value.is_object() || !value.contains("id") || !value.contains("data") ||
        !value["id"].is_number_unsigned() || !value["data"].is_string() ||
        !platform::decode_hex(value["data"].template get<std::string>())) {
      return std::unexpected(std::string("Custom address must be {\"id\": unsigned, \"data\": hex text}"));
    }
    // The hex was decoded just to check it; the text itself is stored, so its letter case survives
    // a round trip.
    return CustomAddr{value["id"].template get<std::uint64_t>(), value["data"].template get<std::string>()};
  }
  return std::unexpected(fmt::format("unknown transport address kind \"{}\"", key));
}

template <class Json>
std::expected<EndpointAddr, std::string> addr_from_json(const Json& j) {
  if (!j.is_object()) return std::unexpected(std::string("endpoint address must be an object"));
  auto id = j.find("id");
  if (id == j.end() || !id->is_string()) {
    return std::unexpected(std::string("endpoint address needs \"id\" as a string"));
  }
  auto key = public_key_from_hex(id->template get<std::string>());
  if (!key) return std::unexpected(key.error());
  EndpointAddr out;
  out.id = *key;
  auto addrs = j.find("addrs");
  // The array is required but may be empty, which gives a record known by id alone.
  if (addrs == j.end() || !addrs->is_array()) {
    return std::unexpected(std::string("endpoint address needs \"addrs\" as an array"));
  }
  for (const auto& a : *addrs) {
    auto t = transport_from_json(a);
    if (!t) return std::unexpected(t.error());
    // The set drops repeated addresses, so a record with duplicates is accepted and comes out
    // shorter.
    out.addrs.insert(std::move(*t));
  }
  return out;
}

}  // namespace

std::expected<PublicKey, std::string> public_key_from_hex(std::string_view hex) {
  // 64 digits decode to 32 bytes, exactly the size of the key that the copy below fills without a
  // check of its own.
  if (hex.size() != 64) {
    return std::unexpected(fmt::format("endpoint id must be 64 hex characters, got {}", hex.size()));
  }
  auto bytes = platform::decode_hex(hex);
  if (!bytes) return std::unexpected(std::string("endpoint id is not hex text"));
  PublicKey key;
  std::copy(bytes->begin(), bytes->end(), key.begin());
  // sodium_init returns 1 when the library was already set up, so just a negative result is a
  // failure.
  if (sodium_init() < 0 || crypto_core_ed25519_is_valid_point(key.data()) != 1) {
    return std::unexpected(std::string("endpoint id is not a valid Ed25519 public key"));
  }
  return key;
}

std::string socket_addr_to_string(const asio::ip::udp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

std::expected<asio::ip::udp::endpoint, std::string> parse_socket_addr(std::string_view text) {
  auto bad = [&] { return std::unexpected(fmt::format("invalid socket address \"{}\"", text)); };
  std::string_view host;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    // For "[::1]:5" the bracket closes at index 4, so the host is the 3 characters from index 1
    // and the port starts at index 6. "[::1]" without a port fails here.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return bad();
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return bad();
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return bad();  // IPv6 needs brackets
  }
  auto value = platform::parse_decimal(port);
  // The limit makes the later cast to unsigned short lossless; 65536 would otherwise turn into
  // port 0.
  if (!value || *value > 65535) return bad();
  std::error_code aec;
  // Takes address literals and does no name lookup, so "localhost:5" is invalid.
  auto address = asio::ip::make_address(std::string(host), aec);
  if (aec) return bad();
  if (address.is_v4() != (text.front() != '[')) return bad();
  return asio::ip::udp::endpoint(address, static_cast<unsigned short>(*value));
}

nlohmann::ordered_json to_json(const EndpointAddr& addr) {
  nlohmann::ordered_json j;
  j["id"] = platform::hex_lower(addr.id);
  // Made as an array from the start, so a record without addresses is written as [] and not null.
  auto arr = nlohmann::ordered_json::array();
  // Variants compare by alternative first, so the set yields Relay entries, then Ip, then Custom,
  // whatever order they were added in.
  for (const auto& t : addr.addrs) {
    nlohmann::ordered_json e;
    if (auto* r = std::get_if<RelayAddr>(&t)) {
      e["Relay"] = r->url;
    } else if (auto* ip = std::get_if<IpAddr>(&t)) {
      e["Ip"] = socket_addr_to_string(ip->addr);
    } else {
      const auto& c = std::get<CustomAddr>(t);
      nlohmann::ordered_json inner;
      inner["id"] = c.id;
      inner["data"] = c.data;
      e["Custom"] = std::move(inner);
    }
    arr.push_back(std::move(e));
  }
  j["addrs"] = std::move(arr);
  return j;
}

std::expected<EndpointAddr, std::string> endpoint_addr_from_json(const nlohmann::json& j) {
  return addr_from_json(j);
}

std::expected<EndpointAddr, std::string> endpoint_addr_from_json(const nlohmann::ordered_json& j) {
  return addr_from_json(j);
}

}  // namespace qev::net
