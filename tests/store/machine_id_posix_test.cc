// The installation id on Linux: /etc/machine-id, or any file in its place.
#include <gtest/gtest.h>

#include "store/machine_id.h"
#include "store/temp_home.h"

namespace qev::store {
namespace {

using testing::spit;

TEST(MachineIdPosix, GuidSourceIsTrimmedAndBlankIsNone) {
  testing::TempDir dir;
  spit(dir.path() / "guid", "  3d1219c7c4c5404aaa1f6d2a48adfda4\n");
  EXPECT_EQ(read_machine_guid_from(dir.path() / "guid"), "3d1219c7c4c5404aaa1f6d2a48adfda4");
  spit(dir.path() / "guid", " \n");
  EXPECT_FALSE(read_machine_guid_from(dir.path() / "guid"));
  EXPECT_FALSE(read_machine_guid_from(dir.path() / "missing"));
}

}  // namespace
}  // namespace qev::store
