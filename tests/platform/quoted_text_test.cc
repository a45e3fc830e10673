/*
 * Runs quoted_text over one table in which each input carries its expected form for the three
 * ControlEscape styles. Quotes, backslashes, \n, \r and \t come out alike in every style; the
 * styles part ways at other control bytes.
 */
#include "platform/quoted_text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace qev::platform {
namespace {

TEST(QuotedText, EscapesEachControlByteAsItsReaderExpects) {
  struct Case {
    // Owns its bytes and length, so a row can hold a NUL byte.
    std::string text;
    std::string_view hex, braced, json;
  } cases[] = {
      {"plain", R"("plain")", R"("plain")", R"("plain")"},
      {"", R"("")", R"("")", R"("")"},
      {"a\"b\\c", R"("a\"b\\c")", R"("a\"b\\c")", R"("a\"b\\c")"},
      {"\n\r\t", R"("\n\r\t")", R"("\n\r\t")", R"("\n\r\t")"},
      {std::string("\0", 1), R"("\x00")", R"("\0")", R"("\u0000")"},
      {"\x1b", R"("\x1b")", R"("\u{1b}")", R"("\u001b")"},
      {"\x7f", R"("\x7f")", R"("\u{7f}")", "\"\x7f\""},
      {"h\xc3\xa9", "\"h\xc3\xa9\"", "\"h\xc3\xa9\"", "\"h\xc3\xa9\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quoted_text(c.text, ControlEscape::kHex), c.hex) << c.text;
    EXPECT_EQ(quoted_text(c.text, ControlEscape::kBraced), c.braced) << c.text;
    EXPECT_EQ(quoted_text(c.text, ControlEscape::kJson), c.json) << c.text;
  }
}

}  // namespace
}  // namespace qev::platform
