/*
 * Turns the stored peer addresses into an in-memory table for the returned lookup, leaving out
 * entries that do not fit their key.
 */
#include "pairing/peer_addr_lookup.h"

#include <map>
#include <set>

#include "platform/hex.h"
#include "store/home.h"
#include "store/peer_addrs.h"

namespace qev::pairing {

net::AddressLookup peer_addr_lookup_at(const std::filesystem::path& path) {
  std::map<net::PublicKey, std::set<net::TransportAddr>> table;
  for (const auto& [key_hex, value] : store::load_peer_addrs_from(path).addrs) {
    // An entry counts only under its own endpoint's key.
    auto addr = net::endpoint_addr_from_json(value);
    // The comparison is exact and hex_lower gives lower case, so an entry keyed in upper-case hex
    // is dropped.
    if (!addr || addr->addrs.empty() || platform::hex_lower(addr->id) != key_hex) continue;
    table.emplace(addr->id, std::move(addr->addrs));
  }
  return net::table_lookup(std::move(table));
}

net::AddressLookup peer_addr_lookup() {
  auto path = store::peer_addrs_path();
  if (!path) return net::table_lookup({});
  return peer_addr_lookup_at(*path);
}

}  // namespace qev::pairing
