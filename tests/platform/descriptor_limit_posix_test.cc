/*
 * Checks that raising the descriptor limit lifts the soft limit to the hard one, and puts the
 * process's own limit back afterwards.
 */
#include "platform/descriptor_limit.h"

#include <sys/resource.h>

#include <gtest/gtest.h>

namespace qev::platform {
namespace {

TEST(DescriptorLimit, SoftLimitRisesToTheHardOne) {
  rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max > 256) {
    rlimit low = saved;
    low.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  }
  auto raised = raise_descriptor_limit();
  rlimit now;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  // Checked only after the restore, so a failed raise does not leave later tests with 256
  // descriptors.
  ASSERT_TRUE(raised) << raised.error().message();
  EXPECT_EQ(*raised, saved.rlim_max);
  EXPECT_EQ(now.rlim_cur, saved.rlim_max);
  EXPECT_EQ(now.rlim_max, saved.rlim_max);
}

}  // namespace
}  // namespace qev::platform
