// The pairing flow's default address lookup: the peer-address file, which
// maps a peer's key in hex to its last known address.
#pragma once

#include <filesystem>

#include "net/address_lookup.h"

namespace qev::pairing {

// Reads peer_addrs_path() at each call.
net::AddressLookup peer_addr_lookup();
net::AddressLookup peer_addr_lookup_at(std::filesystem::path path);

}  // namespace qev::pairing
