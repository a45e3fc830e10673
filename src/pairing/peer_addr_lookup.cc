#include "pairing/peer_addr_lookup.h"

#include "store/home.h"
#include "store/peer_addrs.h"

namespace qev::pairing {
namespace {

std::expected<std::set<net::TransportAddr>, std::string> look_in(const std::filesystem::path& path,
                                                                 const net::PublicKey& id) {
  auto store = store::load_peer_addrs_from(path);
  auto it = store.addrs.find(net::to_hex(id));
  if (it == store.addrs.end()) return std::unexpected(net::no_address_known_text(id));
  auto addr = net::endpoint_addr_from_json(it->second);
  if (!addr || addr->id != id || addr->addrs.empty()) return std::unexpected(net::no_address_known_text(id));
  return std::move(addr->addrs);
}

}  // namespace

net::AddressLookup peer_addr_lookup() {
  return [](const net::PublicKey& id) -> std::expected<std::set<net::TransportAddr>, std::string> {
    auto path = store::peer_addrs_path();
    if (!path) return std::unexpected(net::no_address_known_text(id));
    return look_in(*path, id);
  };
}

net::AddressLookup peer_addr_lookup_at(std::filesystem::path path) {
  return [path = std::move(path)](const net::PublicKey& id) { return look_in(path, id); };
}

}  // namespace qev::pairing
