/*
 * Checks the id kept in the identity folder's machine-id file by comparing what the calls return
 * with the file's raw bytes and mode. The first call creates the file, later calls read it back,
 * and the fixture's temporary home holds what they write.
 */
#include "store/machine_id_file.h"

#include <gtest/gtest.h>

#include "platform/file_ops.h"
#include "store/home.h"
#include "store/hex_id.h"
#include "store/machine_id.h"
#include "store/temp_home.h"

namespace qev::store {
namespace {

using testing::slurp;
using testing::spit;

class MachineIdFileTest : public testing::TempHomeTest {
 protected:
  std::filesystem::path file() const { return identity() / "machine-id"; }
};

using testing::is_hex64;

TEST_F(MachineIdFileTest, FileIsCreatedOnceAndReadBack) {
  auto first = machine_id_file();
  ASSERT_TRUE(first);
  EXPECT_TRUE(is_hex64(*first));
  EXPECT_EQ(slurp(file()), *first);  // no line break
  testing::expect_mode(file(), 0600);
  EXPECT_EQ(machine_id_file(), first);

  // White space alone counts as no id: a different one is generated and written over it.
  spit(file(), " \n\t");
  auto fresh = machine_id_file();
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(is_hex64(*fresh));
  EXPECT_NE(fresh, first);
  EXPECT_EQ(slurp(file()), *fresh);
}

// The machine's identity is kept for good: its write waits for the device
// (the file, then its folder).
TEST_F(MachineIdFileTest, NewFileReachesTheDevice) {
  testing::TempDir dir;
  // Only the difference is checked, as earlier writes may have raised the counter.
  uint64_t before = platform::device_flush_count();
  ASSERT_TRUE(machine_id_file_at(dir.path() / "machine-id"));
  EXPECT_EQ(platform::device_flush_count() - before, 2u);
}

TEST_F(MachineIdFileTest, UnreadableFileSurvives) {
  // The byte 0xFF cannot occur in UTF-8. Such content makes the call fail and, unlike blank
  // content, is not replaced.
  spit(file(), "\xff\xfe source");
  EXPECT_FALSE(machine_id_file());
  EXPECT_EQ(slurp(file()), "\xff\xfe source");
}

TEST_F(MachineIdFileTest, LocalIdIsStable) {
  auto a = local_machine_id();
  auto b = local_machine_id();
  ASSERT_TRUE(a);
  EXPECT_TRUE(is_hex64(*a));
  EXPECT_EQ(a, b);
}

}  // namespace
}  // namespace qev::store
