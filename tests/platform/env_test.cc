#include "platform/env.h"

#include <gtest/gtest.h>

namespace qev::platform {
namespace {

TEST(Env, TellsUnsetFromEmpty) {
  ASSERT_TRUE(unset_env_var("QEV_TEST_ENV_X"));
  EXPECT_FALSE(env_var("QEV_TEST_ENV_X"));
  EXPECT_FALSE(env_nonempty("QEV_TEST_ENV_X"));
  ASSERT_TRUE(set_env_var("QEV_TEST_ENV_X", ""));
  EXPECT_EQ(env_var("QEV_TEST_ENV_X"), "");
  EXPECT_FALSE(env_nonempty("QEV_TEST_ENV_X"));
  ASSERT_TRUE(set_env_var("QEV_TEST_ENV_X", "v"));
  EXPECT_EQ(env_nonempty("QEV_TEST_ENV_X"), "v");
  ASSERT_TRUE(unset_env_var("QEV_TEST_ENV_X"));
  EXPECT_FALSE(env_var("QEV_TEST_ENV_X"));
  // Removing what is not there is no failure.
  EXPECT_TRUE(unset_env_var("QEV_TEST_ENV_X"));
}

TEST(Env, ValuesArriveAsTheyWereSetAndBadNamesAreRefused) {
  // UTF-8 outside any one code page, spaces and quotes, an '=' in the value,
  // and a value that is not valid Unicode (a lone surrogate's bytes; on
  // Windows the unpaired surrogate itself), which comes back as it went in.
  for (std::string_view value : {"caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80", " a \"b\" ", "k=v",
                                 "a\xed\xa0\x80" "b"}) {
    ASSERT_TRUE(set_env_var("QEV_TEST_ENV_Y", value));
    EXPECT_EQ(env_var("QEV_TEST_ENV_Y"), value);
  }
  ASSERT_TRUE(unset_env_var("QEV_TEST_ENV_Y"));
  for (std::string_view name : {std::string_view(), std::string_view("A=B"),
                                std::string_view("A\0B", 3)}) {
    EXPECT_FALSE(set_env_var(name, "v"));
    EXPECT_FALSE(unset_env_var(name));
  }
  EXPECT_FALSE(set_env_var("QEV_TEST_ENV_Y", std::string_view("a\0b", 3)));
  EXPECT_FALSE(env_var("QEV_TEST_ENV_Y"));
}

}  // namespace
}  // namespace qev::platform
