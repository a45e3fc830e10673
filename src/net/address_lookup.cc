/*
 * Fills in the addresses of an endpoint before it is dialed. connect_alpn_with takes the record by
 * value, lets complete_addr add what the lookup knows, and goes on to connect_alpn only when that
 * succeeded.
 */
#include "net/address_lookup.h"

#include <fmt/format.h>

#include "net/endpoint_helpers.h"
#include "platform/hex.h"

namespace qev::net {

std::string no_address_known_text(const PublicKey& id) {
  return fmt::format("no address known for endpoint {}", platform::hex_lower(id));
}

AddressLookup table_lookup(std::map<PublicKey, std::set<TransportAddr>> table) {
  return [table = std::move(table)](const PublicKey& id) -> std::expected<std::set<TransportAddr>, std::string> {
    auto it = table.find(id);
    // An id listed with an empty set counts as unknown, so a successful result holds at least one
    // address.
    if (it == table.end() || it->second.empty()) return std::unexpected(no_address_known_text(id));
    return it->second;
  };
}

std::expected<EndpointAddr, EndpointError> complete_addr(const AddressLookup& lookup, EndpointAddr addr) {
  if (!lookup) return addr;
  // One Ip entry is enough to skip the lookup; a record with just a Relay entry still goes through
  // it.
  for (const auto& t : addr.addrs) {
    if (std::holds_alternative<IpAddr>(t)) return addr;
  }
  auto found = lookup(addr.id);
  if (!found) return std::unexpected(EndpointError::connect(found.error()));
  addr.addrs.insert(found->begin(), found->end());
  return addr;
}

Task<std::expected<Connection, EndpointError>> connect_alpn_with(Endpoint& endpoint, EndpointAddr peer,
                                                                 std::string_view alpn,
                                                                 const AddressLookup& lookup) {
  auto completed = complete_addr(lookup, std::move(peer));
  if (!completed) co_return std::unexpected(std::move(completed.error()));
  co_return co_await connect_alpn(endpoint, std::move(*completed), alpn);
}

}  // namespace qev::net
