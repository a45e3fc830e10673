/*
 * Fetches the adapters of one address family into a buffer, then copies out their unicast
 * addresses. The adapter list and the addresses it points to lie in that buffer, so it must live
 * until the walk ends.
 */
#include "platform/interface_addresses.h"

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
// clang-format on

#include <cstring>
#include <memory>

namespace qev::platform {

std::vector<InterfaceAddress> interface_addresses(bool v6) {
  std::vector<InterfaceAddress> out;
  const ULONG family = v6 ? AF_INET6 : AF_INET;
  const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  // The list's size is known only by asking; it may grow between the two
  // calls, so ask a few times.
  ULONG size = 16 * 1024;
  std::unique_ptr<unsigned char[]> buf;
  // Starts as an overflow so that the loop makes its first call.
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buf.reset(new (std::nothrow) unsigned char[size]);
    if (!buf) return out;
    // On overflow the call stores the size it needs in size, and the next attempt allocates that
    // much.
    rc = ::GetAdaptersAddresses(family, flags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.get()), &size);
  }
  // Reached with an overflow after four attempts, or with ERROR_NO_DATA when no address of this
  // family exists; both give an empty list.
  if (rc != NO_ERROR) return out;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.get()); a; a = a->Next) {
    for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
      const sockaddr* sa = u->Address.lpSockaddr;
      if (!sa) continue;
      InterfaceAddress addr;
      if (!v6 && sa->sa_family == AF_INET) {
        std::memcpy(addr.bytes.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
      } else if (v6 && sa->sa_family == AF_INET6) {
        const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(sa);
        addr.v6 = true;
        std::memcpy(addr.bytes.data(), &sin6->sin6_addr, 16);
        addr.scope_id = sin6->sin6_scope_id;
      } else {
        continue;
      }
      out.push_back(addr);
    }
  }
  return out;
}

}  // namespace qev::platform
