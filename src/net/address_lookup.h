// Finding an endpoint that is known only by its id. The QUIC layer dials
// direct addresses only (there is no relay or discovery service), so a
// record without one is completed by an address lookup before the dial: the
// pairing flow uses the peer-address file, tests use a table of their own.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "net/endpoint_addr.h"
#include "net/endpoint_error.h"
#include "net/quic.h"

namespace qev::net {

// The transport addresses known for an endpoint id, or why there are none
// (no_address_known_text). Called on the dialing task; it must not block on
// the network.
using AddressLookup = std::function<std::expected<std::set<TransportAddr>, std::string>(const PublicKey& id)>;

// "no address known for endpoint <64 hex>"
std::string no_address_known_text(const PublicKey& id);

// A lookup in a fixed table.
AddressLookup table_lookup(std::map<PublicKey, std::set<TransportAddr>> table);

// `addr` unchanged when it holds a direct (Ip) address or there is no
// lookup; otherwise its id with the addresses the lookup gives (added to the
// ones it had). A failed lookup is EndpointError kConnect with its text.
std::expected<EndpointAddr, EndpointError> complete_addr(const AddressLookup& lookup, EndpointAddr addr);

// connect_alpn after complete_addr.
Task<std::expected<Connection, EndpointError>> connect_alpn_with(Endpoint& endpoint, EndpointAddr peer,
                                                                 std::string_view alpn,
                                                                 const AddressLookup& lookup);

}  // namespace qev::net
