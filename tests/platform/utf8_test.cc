/*
 * Checks the validation, lossy repair and trimming of UTF-8 text, with malformed input written as
 * byte escapes so that the source itself stays valid.
 */
#include "platform/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace qev::platform {
namespace {

TEST(Utf8, WellFormednessRefusesOverlongSurrogatesAndCutSequences) {
  struct Case {
    std::string_view text;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain", true},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true},  // é € 😀
      {"\xC0\x80", false},                             // overlong NUL
      {"\xE0\x80\x80", false},                         // overlong
      {"\xED\xA0\x80", false},                         // surrogate
      {"\xF4\x90\x80\x80", false},                     // above U+10FFFF
      {"\xE2\x82", false},                             // cut short
      {"\x80", false},                                 // stray continuation
      {"\xFF", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text;
}

// E2 82 could begin a valid character, so the pair becomes one U+FFFD (EF BF BD). A0 can never
// follow ED, so each of the three surrogate bytes is replaced by itself.
TEST(Utf8, LossyReplacesEachMaximalIllFormedSubpartOnce) {
  // Literals such as "a\xFF" "b" are split because a hex escape takes in every hex digit after it,
  // and "b" is one.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xE2\x82" "A", "\xEF\xBF\xBD" "A"},               // truncated sequence: one
      {"\xC0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},           // never-valid lead bytes: each
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xF0\x9F\x98", "\xEF\xBF\xBD"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(utf8_lossy(in), out) << in;
}

TEST(Utf8, TrimsUnicodeWhiteSpaceAtBothEnds) {
  // C2 A0 is the no-break space and E3 80 80 the ideographic space, both outside ASCII.
  EXPECT_EQ(trim_unicode_space(" \t\xC2\xA0name\xE3\x80\x80\r\n"), "name");
  EXPECT_EQ(trim_unicode_space("a b"), "a b");
  EXPECT_EQ(trim_unicode_space("   "), "");
  EXPECT_EQ(trim_unicode_space("x\xFF "), "x\xFF");  // stops at malformed bytes
}

}  // namespace
}  // namespace qev::platform
