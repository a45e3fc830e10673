/*
 * Checks that bytes become lowercase hex, and that decoding takes either case but refuses a
 * non-hex digit, a space and an odd number of digits.
 */
#include "platform/hex.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace qev::platform {
namespace {

TEST(Hex, LowercaseBothWays) {
  const std::uint8_t bytes[] = {0x00, 0xff, 0x0a};
  EXPECT_EQ(hex_lower(bytes), "00ff0a");
  EXPECT_EQ(hex_lower({}), "");
  EXPECT_EQ(decode_hex("00FFa0"), (std::vector<std::uint8_t>{0x00, 0xff, 0xa0}));
  EXPECT_FALSE(decode_hex("0g"));
  EXPECT_FALSE(decode_hex(" 0"));
  EXPECT_FALSE(decode_hex("abc"));
  EXPECT_EQ(lower_ascii("AbC-9"), "abc-9");
}

}  // namespace
}  // namespace qev::platform
