// The installation id on Linux: /etc/machine-id, or any file in its place.
#include <gtest/gtest.h>

#include "store/machine_id.h"
#include "store/machine_id_file.h"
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

// Windows reads its installation id from the registry whatever the path, so
// this comparison of the two files holds here only.
class MachineIdFilePosixTest : public testing::TempHomeTest {
 protected:
  std::filesystem::path file() const { return identity() / "machine-id"; }
};

TEST_F(MachineIdFilePosixTest, TheSameSourceGivesTheSameIdFromEitherPlace) {
  spit(home() / "guid", "  3d1219c7c4c5404aaa1f6d2a48adfda4\n");
  spit(file(), "3d1219c7c4c5404aaa1f6d2a48adfda4\n");
  EXPECT_EQ(machine_id_file(), "3d1219c7c4c5404aaa1f6d2a48adfda4");
  EXPECT_EQ(derive_machine_id(*machine_id_file()),
            derive_machine_id(*read_machine_guid_from(home() / "guid")));
}

}  // namespace
}  // namespace qev::store
