/*
 * Checks how an epoch file's text becomes a number: each case writes the text to the path from
 * epoch_path(), reads it back with load_epoch() and takes the number with epoch_value(). Text that
 * is not one decimal number fitting 64 bits counts as 0.
 */
#include "store/epoch.h"

#include <gtest/gtest.h>

#include "store/home.h"
#include "store/temp_home.h"

namespace qev::store {
namespace {

using testing::spit;

class EpochTest : public testing::TempHomeTest {};

TEST_F(EpochTest, ReadsTheNumberOrZero) {
  // The largest value is 2^64 - 1; one more gives 0 rather than wrapping or staying at the
  // maximum.
  const std::pair<const char*, uint64_t> cases[] = {
      {"42\n", 42},
      {"+7", 7},
      {"  \t 9 \r\n", 9},
      {"\xc2\xa0" "5\xe3\x80\x80", 5},  // Unicode white space trimmed
      {"18446744073709551615", 18446744073709551615ull},
      {"-1", 0},
      {"abc", 0},
      {"", 0},
      {"   ", 0},
      {"+", 0},
      {"++7", 0},
      {"+-7", 0},
      {"1 2", 0},
      {"0x10", 0},
      {"18446744073709551616", 0},
      {"\xff" "1", 0},  // not UTF-8
  };
  auto path = *epoch_path();
  for (auto [text, want] : cases) {
    SCOPED_TRACE(text);
    spit(path, text);
    EpochFile f = load_epoch();
    EXPECT_EQ(f.path, path);
    EXPECT_EQ(epoch_value(f), want);
  }
}

// Loading only reads: the identity folder must not appear as a side effect.
TEST_F(EpochTest, MissingFileIsZeroAndKeepsThePath) {
  EpochFile f = load_epoch();
  EXPECT_EQ(f.path, identity() / "epoch");
  EXPECT_EQ(f.epoch, 0u);
  EXPECT_FALSE(std::filesystem::exists(identity()));
}

}  // namespace
}  // namespace qev::store
