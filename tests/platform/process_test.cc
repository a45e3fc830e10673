#include "platform/process.h"

#include <gtest/gtest.h>

#include <climits>

#include "platform/child_process.h"

namespace qev::platform {
namespace {

TEST(Process, AliveUntilReaped) {
  EXPECT_TRUE(process_alive(current_process_id()));
  auto child = ChildProcess::spawn_piped("true");
  ASSERT_TRUE(child) << child.error().message();
  const auto pid = static_cast<uint32_t>(child->pid());
  EXPECT_TRUE(process_alive(pid));  // running, or ended but not yet reaped
  ASSERT_TRUE(child->wait());
  EXPECT_FALSE(process_alive(pid));
}

// Ids that name no single process are never reported as ended, so nothing
// is done on their account (kill(2) would read them as process groups).
TEST(Process, IdsOfNoProcessCountAsAlive) {
  for (uint32_t pid : {0u, static_cast<uint32_t>(INT_MAX) + 1u, UINT32_MAX}) {
    EXPECT_TRUE(process_alive(pid)) << pid;
  }
  EXPECT_FALSE(process_alive(static_cast<uint32_t>(INT_MAX)));  // above any pid_max
}

}  // namespace
}  // namespace qev::platform
