#include "store/machine_id.h"

#include <gtest/gtest.h>

#include "platform/env.h"
#include "platform/host_name.h"
#include "platform/utf8.h"
#include "store/temp_home.h"

namespace qev::store {
namespace {

TEST(MachineId, DerivationTrimsAndHashes) {
  // SHA-256 of "qev-machine-id:abc".
  const std::string want = "4cc70316d0046ed6cd03d0e731133c735bb9a73467e56ffed8239c0d47205d6d";
  EXPECT_EQ(derive_machine_id("abc"), want);
  EXPECT_EQ(derive_machine_id("  abc\r\n"), want);
  EXPECT_NE(derive_machine_id("abd"), want);
}

// The name this machine goes by on the network when COMPUTERNAME gives none
// (platform tests check host_name itself).
std::optional<std::string> host_label() {
  auto name = platform::host_name();
  if (!name) return std::nullopt;
  std::string trimmed(platform::trim_unicode_space(*name));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// COMPUTERNAME when it holds a name, else the host name.
TEST(MachineId, LabelFromComputerNameElseHostName) {
  testing::EnvGuard guard;
  auto host = host_label();
  ASSERT_TRUE(host) << "this machine has no host name to test with";
  // The last value is not valid Unicode (see platform/env.h).
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"box ", "box"}, {"a b", "a b"}, {"  ", host}, {"", host}, {"\xed\xa0\x80", host}};
  for (const auto& [value, want] : cases) {
    ASSERT_TRUE(platform::set_env_var("COMPUTERNAME", value));
    EXPECT_EQ(machine_label(), want) << value;
  }
  ASSERT_TRUE(platform::unset_env_var("COMPUTERNAME"));
  EXPECT_EQ(machine_label(), host);
}

}  // namespace
}  // namespace qev::store
