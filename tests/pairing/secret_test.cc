#include "pairing/secret.h"

#include <gtest/gtest.h>

namespace qev::pairing {
namespace {

bool all_zero(const std::uint8_t* p, std::size_t n) {
  return std::all_of(p, p + n, [](std::uint8_t b) { return b == 0; });
}

TEST(Secret, MovedFromAndWipedHoldersKeepNoBytes) {
  std::array<std::uint8_t, 4> bytes{1, 2, 3, 4};
  SecretArray<4> a(bytes);
  SecretArray<4> b(std::move(a));
  EXPECT_TRUE(all_zero(a.data(), 4));  // NOLINT(bugprone-use-after-move): that is the point
  EXPECT_EQ(b.data()[3], 4);
  SecretArray<4> c;
  c = std::move(b);
  EXPECT_TRUE(all_zero(b.data(), 4));  // NOLINT(bugprone-use-after-move)
  EXPECT_TRUE(c == SecretArray<4>(bytes));
  c.wipe();
  EXPECT_TRUE(all_zero(c.data(), 4));

  SecretText code("1234-5678");
  SecretText moved(std::move(code));
  EXPECT_TRUE(code.bytes().empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(std::string(moved.bytes().begin(), moved.bytes().end()), "1234-5678");
}

}  // namespace
}  // namespace qev::pairing
