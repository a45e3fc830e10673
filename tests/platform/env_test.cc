#include "platform/env.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace qev::platform {
namespace {

TEST(Env, TellsUnsetFromEmpty) {
  ::unsetenv("QEV_TEST_ENV_X");
  EXPECT_FALSE(env_var("QEV_TEST_ENV_X"));
  EXPECT_FALSE(env_nonempty("QEV_TEST_ENV_X"));
  ::setenv("QEV_TEST_ENV_X", "", 1);
  EXPECT_EQ(env_var("QEV_TEST_ENV_X"), "");
  EXPECT_FALSE(env_nonempty("QEV_TEST_ENV_X"));
  ::setenv("QEV_TEST_ENV_X", "v", 1);
  EXPECT_EQ(env_nonempty("QEV_TEST_ENV_X"), "v");
  ::unsetenv("QEV_TEST_ENV_X");
}

}  // namespace
}  // namespace qev::platform
