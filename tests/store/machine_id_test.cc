#include "store/machine_id.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "store/home.h"
#include "store/temp_home.h"

namespace qev::store {
namespace {

using testing::slurp;
using testing::spit;

class MachineIdTest : public testing::TempHomeTest {
 protected:
  std::filesystem::path file() const { return identity() / "machine-id"; }
};

bool is_hex64(const std::string& s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST_F(MachineIdTest, DerivationTrimsAndHashes) {
  // SHA-256 of "qev-machine-id:abc".
  const std::string want = "4cc70316d0046ed6cd03d0e731133c735bb9a73467e56ffed8239c0d47205d6d";
  EXPECT_EQ(derive_machine_id("abc"), want);
  EXPECT_EQ(derive_machine_id("  abc\r\n"), want);
  EXPECT_NE(derive_machine_id("abd"), want);
}

TEST_F(MachineIdTest, GuidSourceIsTrimmedAndBlankIsNone) {
  spit(home() / "guid", "  3d1219c7c4c5404aaa1f6d2a48adfda4\n");
  EXPECT_EQ(read_machine_guid_from(home() / "guid"), "3d1219c7c4c5404aaa1f6d2a48adfda4");
  spit(home() / "guid", " \n");
  EXPECT_FALSE(read_machine_guid_from(home() / "guid"));
  EXPECT_FALSE(read_machine_guid_from(home() / "missing"));
  // The same source gives the same id from either place.
  spit(file(), "3d1219c7c4c5404aaa1f6d2a48adfda4\n");
  EXPECT_EQ(derive_machine_id(*machine_id_file()),
            derive_machine_id("3d1219c7c4c5404aaa1f6d2a48adfda4"));
}

TEST_F(MachineIdTest, FileIsCreatedOnceAndReadBack) {
  auto first = machine_id_file();
  ASSERT_TRUE(first);
  EXPECT_TRUE(is_hex64(*first));
  EXPECT_EQ(slurp(file()), *first);  // no line break
  struct stat st;
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(machine_id_file(), first);

  spit(file(), " \n\t");
  auto fresh = machine_id_file();
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(is_hex64(*fresh));
  EXPECT_NE(fresh, first);
  EXPECT_EQ(slurp(file()), *fresh);
}

TEST_F(MachineIdTest, UnreadableFileSurvives) {
  spit(file(), "\xff\xfe source");
  EXPECT_FALSE(machine_id_file());
  EXPECT_EQ(slurp(file()), "\xff\xfe source");
}

TEST_F(MachineIdTest, LocalIdIsStable) {
  auto a = local_machine_id();
  auto b = local_machine_id();
  ASSERT_TRUE(a);
  EXPECT_TRUE(is_hex64(*a));
  EXPECT_EQ(a, b);
}

// The name this machine goes by on the network: what gethostname gives.
std::optional<std::string> host_label() {
  std::string name = slurp("/proc/sys/kernel/hostname");
  while (!name.empty() && std::isspace(static_cast<unsigned char>(name.back()))) name.pop_back();
  while (!name.empty() && std::isspace(static_cast<unsigned char>(name.front()))) name.erase(0, 1);
  if (name.empty()) return std::nullopt;
  return name;
}

// COMPUTERNAME when it holds a name, else the host name.
TEST_F(MachineIdTest, LabelFromComputerNameElseHostName) {
  auto host = host_label();
  ASSERT_TRUE(host) << "this machine has no host name to test with";
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"box ", "box"}, {"a b", "a b"}, {"  ", host}, {"", host}, {"\xff", host}};
  for (const auto& [value, want] : cases) {
    ::setenv("COMPUTERNAME", value, 1);
    EXPECT_EQ(machine_label(), want) << value;
  }
  ::unsetenv("COMPUTERNAME");
  EXPECT_EQ(machine_label(), host);
}

}  // namespace
}  // namespace qev::store
