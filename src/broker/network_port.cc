/*
 * Supplies the fallback address check, which stops at the first fault and returns its text.
 */
#include "broker/network_port.h"

namespace qev::broker {

std::expected<void, std::string> NetHost::check_addr(const EndpointAddrJson& addr) const {
  if (!addr.is_object()) return std::unexpected(wire::invalid_type(addr, "struct EndpointAddr"));
  if (!addr.contains("id")) return std::unexpected(wire::missing_field("id"));
  if (!addr.contains("addrs")) return std::unexpected(wire::missing_field("addrs"));
  // Member values stay unread here, so {"id": 5, "addrs": 7} passes.
  return {};
}

}  // namespace qev::broker
