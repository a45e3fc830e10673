// The IP addresses of this machine's network interfaces.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace qev::platform {

// One interface address: 4 bytes (IPv4) or 16 (IPv6) in network order.
struct InterfaceAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 uses the first 4
  std::uint32_t scope_id = 0;            // IPv6 only
};

// Every interface's IPv4 addresses, or with `v6` every IPv6 address.
// Nothing when the list cannot be read.
std::vector<InterfaceAddress> interface_addresses(bool v6);

}  // namespace qev::platform
