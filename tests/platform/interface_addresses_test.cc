#include "platform/interface_addresses.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace qev::platform {
namespace {

TEST(InterfaceAddresses, TheLoopbackInterfaceIsListedWithItsFamily) {
  auto v4 = interface_addresses(false);
  EXPECT_TRUE(std::ranges::all_of(v4, [](const InterfaceAddress& a) { return !a.v6; }));
  EXPECT_TRUE(std::ranges::any_of(v4, [](const InterfaceAddress& a) {
    return a.bytes[0] == 127 && a.bytes[1] == 0 && a.bytes[2] == 0 && a.bytes[3] == 1;
  })) << v4.size() << " IPv4 addresses, none of them 127.0.0.1";
  // An empty list passes, so the test also works on a machine without IPv6.
  for (const auto& a : interface_addresses(true)) {
    EXPECT_TRUE(a.v6);
  }
}

}  // namespace
}  // namespace qev::platform
