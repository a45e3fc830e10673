// The pairing flow's address lookup: the peer-address file, which maps a
// peer's key in hex to its last known address.
//
// The file is read once, when the lookup is made, and the lookup answers
// from what was read: it is called on the network host's runtime thread,
// which never waits on a file. A join makes its lookup on the caller's
// thread before it starts.
#pragma once

#include <filesystem>

#include "net/address_lookup.h"

namespace qev::pairing {

// Reads peer_addrs_path() now; a missing or unreadable file knows nothing.
net::AddressLookup peer_addr_lookup();
net::AddressLookup peer_addr_lookup_at(const std::filesystem::path& path);

}  // namespace qev::pairing
