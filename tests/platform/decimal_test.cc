#include "platform/decimal.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace qev::platform {
namespace {

// Journal keys, the numeric environment settings (input queue depth, commit
// deadline), the epoch file and temporary file names all read numbers here.
TEST(Decimal, ParsesUnsignedDigitsOnly) {
  constexpr auto kNone = std::optional<std::uint64_t>();
  struct Case {
    std::string_view text;
    std::optional<std::uint64_t> plain, with_plus;
  } cases[] = {
      {"0", 0, 0},
      {"8", 8, 8},
      {"007", 7, 7},
      {"+8", kNone, 8},
      {"18446744073709551615", UINT64_MAX, UINT64_MAX},
      {"18446744073709551616", kNone, kNone},
      {"99999999999999999999999", kNone, kNone},
      {"", kNone, kNone},
      {"+", kNone, kNone},
      {"++1", kNone, kNone},
      {"-1", kNone, kNone},
      {"1a", kNone, kNone},
      {"250ms", kNone, kNone},
      {" 8", kNone, kNone},
      {"8 ", kNone, kNone},
      {"word", kNone, kNone},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_decimal(c.text), c.plain) << c.text;
    EXPECT_EQ(parse_decimal(c.text, LeadingPlus::kAllowed), c.with_plus) << c.text;
  }
}

}  // namespace
}  // namespace qev::platform
