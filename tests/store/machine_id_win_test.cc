// The installation id on Windows: the registry value MachineGuid (wine makes
// one for each prefix and keeps it there).
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "store/hex_id.h"
#include "store/machine_id.h"

namespace qev::store {
namespace {

using testing::is_hex64;

TEST(MachineIdWin, TheRegistryGuidGivesOneIdEveryTime) {
  auto guid = read_machine_guid();
  ASSERT_TRUE(guid) << "no MachineGuid under HKLM\\SOFTWARE\\Microsoft\\Cryptography";
  // A GUID's text form: 8-4-4-4-12 hex digits.
  ASSERT_EQ(guid->size(), 36u) << *guid;
  for (size_t i = 0; i < guid->size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    EXPECT_EQ((*guid)[i] == '-', dash) << *guid;
    if (!dash) {
      EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>((*guid)[i]))) << *guid;
    }
  }
  // Read afresh at every call, the same value each time; the path is the
  // Linux source and means nothing here.
  EXPECT_EQ(read_machine_guid(), guid);
  EXPECT_EQ(read_machine_guid_from("Z:\\nowhere\\machine-id"), guid);
  std::string id = derive_machine_id(*guid);
  EXPECT_TRUE(is_hex64(id)) << id;
  EXPECT_EQ(derive_machine_id(*read_machine_guid()), id);
  EXPECT_EQ(derive_machine_id("  " + *guid + "\r\n"), id);
}

}  // namespace
}  // namespace qev::store
