#include "platform/host_name.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace qev::platform {
namespace {

// On Linux the kernel keeps the host name in /proc as well.
TEST(HostName, IsTheKernelsHostName) {
  std::ifstream in("/proc/sys/kernel/hostname");
  std::string want;
  std::getline(in, want);
  if (!in) GTEST_SKIP() << "no /proc/sys/kernel/hostname";
  EXPECT_EQ(host_name(), want);
}

}  // namespace
}  // namespace qev::platform
