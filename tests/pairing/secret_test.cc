#include "pairing/secret.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>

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

// A hash input holding a key is put together in one buffer that never moves
// (a larger one would leave the first behind, unwiped).
TEST(Secret, SecretBytesStayInTheirOneBufferAndAreWiped) {
  const std::array<std::uint8_t, 3> abc{'a', 'b', 'c'};
  SecretBytes s(5);
  const std::uint8_t* buffer = s.bytes().data();
  EXPECT_TRUE(s.append(abc));
  EXPECT_FALSE(s.append(abc));  // past the capacity: refused, nothing added
  EXPECT_TRUE(s.append(std::span(abc).first(2)));
  EXPECT_EQ(s.bytes().data(), buffer);
  EXPECT_EQ(std::string(s.bytes().begin(), s.bytes().end()), "abcab");
  EXPECT_FALSE(s.append(std::span(abc).first(1)));

  SecretBytes moved(std::move(s));
  EXPECT_EQ(s.size(), 0u);      // NOLINT(bugprone-use-after-move): that is the point
  EXPECT_EQ(s.capacity(), 0u);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(moved.bytes().data(), buffer);
  moved.wipe();
  EXPECT_EQ(moved.size(), 0u);
  EXPECT_EQ(moved.capacity(), 5u);
  EXPECT_TRUE(all_zero(buffer, 5));
}

}  // namespace
}  // namespace qev::pairing
