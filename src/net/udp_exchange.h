// One datagram out and one back, for small query protocols such as SNTP.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/runtime.h"

namespace qev::net {

// Resolves `server` ("host:port", IPv4), sends `request` to its first
// address from a fresh socket bound to 0.0.0.0 on an ephemeral port, and
// receives one datagram of at most `max_reply` bytes (a longer one is cut
// there). The send and the receive are each bounded by `timeout`. A reply
// from any other address than the one the request went to is refused. The
// error is a short description (no port, resolution failed, timed out, ...).
Task<std::expected<std::vector<std::uint8_t>, std::string>> udp_exchange(
    std::string_view server, std::span<const std::uint8_t> request, std::size_t max_reply,
    std::chrono::steady_clock::duration timeout);

}  // namespace qev::net
