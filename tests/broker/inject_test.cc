// Translation injection without a binary: the commit deadline's setting and
// the floor that holds operator input back.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "broker/inject.h"
#include "broker/inject_floor.h"
#include "platform/env.h"

namespace qev::broker::testing {
namespace {

// What the number itself may look like is parse_decimal's table
// (tests/platform/decimal_test.cc); here, what the setting makes of it.
TEST(CommitDeadline, TakesTheDecimalOrTheDefault) {
  using std::chrono::milliseconds;
  const std::vector<std::pair<std::optional<std::string>, milliseconds>> cases = {
      {std::nullopt, milliseconds(5000)}, {"", milliseconds(5000)},
      {"0", milliseconds(0)},             {"+250", milliseconds(250)},
      {"250ms", milliseconds(5000)},
  };
  for (const auto& [value, deadline] : cases) {
    if (value) {
      ASSERT_TRUE(platform::set_env_var("QEV_INJECT_COMMIT_DEADLINE_MS", *value));
    } else {
      ASSERT_TRUE(platform::unset_env_var("QEV_INJECT_COMMIT_DEADLINE_MS"));
    }
    EXPECT_EQ(commit_deadline(), deadline) << value.value_or("<unset>");
  }
  // Too far out to represent as an instant: capped, not overflowed.
  ASSERT_TRUE(platform::set_env_var("QEV_INJECT_COMMIT_DEADLINE_MS", "18446744073709551615"));
  EXPECT_GT(commit_deadline(), std::chrono::hours(24 * 365));
  ASSERT_TRUE(platform::unset_env_var("QEV_INJECT_COMMIT_DEADLINE_MS"));
}

TEST(InjectFloor, ClosesOnlyWhenFoundEmpty) {
  InjectFloor floor;
  EXPECT_FALSE(floor.buffer_if_open("early"));
  floor.open_floor();
  EXPECT_TRUE(floor.buffer_if_open("ab"));
  EXPECT_TRUE(floor.buffer_if_open("c"));
  EXPECT_EQ(floor.take_floor_chunk(), "abc");
  EXPECT_TRUE(floor.open);  // still open: more may arrive during the flush
  EXPECT_TRUE(floor.buffer_if_open("d"));
  EXPECT_EQ(floor.take_floor_chunk(), "d");
  EXPECT_EQ(floor.take_floor_chunk(), std::nullopt);
  EXPECT_FALSE(floor.open);
  EXPECT_FALSE(floor.buffer_if_open("late"));
}

}  // namespace
}  // namespace qev::broker::testing
