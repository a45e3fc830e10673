/*
 * Walks the getifaddrs list once and copies out the addresses of the requested family, so the
 * result stays valid after the list is freed.
 */
#include "platform/interface_addresses.h"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <cstring>

namespace qev::platform {

std::vector<InterfaceAddress> interface_addresses(bool v6) {
  std::vector<InterfaceAddress> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (auto* i = list; i; i = i->ifa_next) {
    // An interface without an address has a null ifa_addr, so this test must come before its
    // family is read.
    if (!i->ifa_addr) continue;
    InterfaceAddress a;
    if (!v6 && i->ifa_addr->sa_family == AF_INET) {
      auto* sin = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
      std::memcpy(a.bytes.data(), &sin->sin_addr, 4);
    } else if (v6 && i->ifa_addr->sa_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(i->ifa_addr);
      a.v6 = true;
      std::memcpy(a.bytes.data(), &sin6->sin6_addr, 16);
      a.scope_id = sin6->sin6_scope_id;
    } else {
      continue;
    }
    out.push_back(a);
  }
  freeifaddrs(list);
  return out;
}

}  // namespace qev::platform
