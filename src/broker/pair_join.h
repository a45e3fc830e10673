// The joining side of the pairing ceremony as the broker calls it. The
// pairing library supplies it when the broker is bound; the broker only
// passes its network host along and turns the outcome into a reply.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "broker/net_host.h"
#include "broker/pairing_error.h"

namespace qev::broker {

// (host, subnet name, pairing code, responder address or nothing to search
// for one) -> "joined subnet '<name>'", or why it failed. Blocks the calling
// thread until the ceremony ends; on success the subnet, roster and
// responder address are stored in the home folder.
using PairJoin = std::function<std::expected<std::string, PairingError>(
    NetHost& host, const std::string& subnet, const std::string& code,
    const std::optional<EndpointAddrJson>& responder)>;

}  // namespace qev::broker
