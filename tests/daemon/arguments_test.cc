// The daemon's command line as the user typed it: names with characters
// outside the ANSI code page (in which Windows hands main its argv) reach
// the socket and the log file unchanged.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "daemon/daemon_fixture.h"
#include "platform/path_text.h"

namespace qev::daemon {
namespace {

using namespace testing;

TEST(DaemonArguments, SocketNameAndLogPathOutsideTheAnsiCodePageArriveWhole) {
  qev::testing::TempDir dir;
  const auto log = dir.path() / platform::path_from_utf8("журнал-λ-名.log");
  Daemon d({"--no-net", "--log", platform::path_to_utf8_lossy(log)},
           broker::testing::unique_socket_name() + "-λ-名");
  ASSERT_EQ(d.ready_line(), "qev-daemon: socket " + d.name() + " net off");
  Client c(d.name());
  auto status = c.request("net-status", nullptr, "net-status-reply");
  ASSERT_TRUE(status) << c.last_error();
  // The daemon's first line on standard error goes to the log named.
  std::string first;
  EXPECT_TRUE(eventually([&] {
    std::ifstream in(log);
    return std::getline(in, first) && first == "qev-daemon: socket " + d.name() + " net off";
  })) << "log " << std::filesystem::exists(log) << ": " << first;
}

}  // namespace
}  // namespace qev::daemon
