// A host built from a home folder: a subnet file that is there but cannot
// be used stops the build; it never counts as "no subnets", which would
// admit every peer for the host's whole life.
#include <gtest/gtest.h>

#include <fstream>

#include "common/temp_dir.h"
#include "nethost/host_fixture.h"
#include "nethost/host_from_home.h"

namespace qev::nethost {
namespace {

using namespace testing;

std::shared_ptr<Host> build_in(const std::filesystem::path& identity, std::string* error = nullptr) {
  LocalHostOptions options;
  options.listen = loopback_any();
  options.identity_dir = identity;
  options.config = test_config();
  auto built = host_from_home(options);
  if (!built) {
    if (error) *error = built.error();
    return nullptr;
  }
  return *built;
}

TEST(HostFromHome, SubnetFileThatCannotBeUsedStopsTheStart) {
  struct Case {
    const char* what;
    const char* damaged;  // the file's text; nullptr: a folder in its place
    const char* says;
  };
  const Case cases[] = {
      {"not JSON", R"({"subnets": [)", "subnet.json does not parse: invalid JSON at line 1, column"},
      {"a bad record", R"({"subnets":[{"name":"lab","seed_hex":"05","epoch":1}]})",
       "subnet.json does not parse: subnet record: missing field `created`"},
      {"a folder in its place", nullptr, "subnet.json cannot be read: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    qev::testing::TempDir dir;
    const auto identity = dir.path() / "identity";
    std::filesystem::create_directories(identity);
    if (c.damaged) {
      std::ofstream(identity / "subnet.json") << c.damaged;
    } else {
      std::filesystem::create_directories(identity / "subnet.json");
    }
    std::string error;
    EXPECT_FALSE(build_in(identity, &error));
    EXPECT_TRUE(error.starts_with("subnet material: ")) << error;
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
    // Left where it is, so that the next start refuses too.
    EXPECT_TRUE(std::filesystem::exists(identity / "subnet.json"));
    for (const auto& e : std::filesystem::directory_iterator(identity)) {
      EXPECT_EQ(e.path().filename().string().find(".bad-"), std::string::npos) << e.path();
    }
  }
}

TEST(HostFromHome, WithoutASubnetFileEveryPeerIsAdmitted) {
  qev::testing::TempDir dir;
  auto a = build_in(dir.path() / "identity");
  auto b = start_host(2);
  ASSERT_TRUE(a && b);
  auto dialed = b->dial(a->local_addr());
  EXPECT_TRUE(dialed) << dialed.error();
}

}  // namespace
}  // namespace qev::nethost
