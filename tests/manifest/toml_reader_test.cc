// Non-ASCII characters where the TOML reader asks "is this white space?":
// for most of U+00A1-U+0499, U+2C5E-U+3057 and U+FB26-U+FEFE toml++'s own
// classifier has no answer (undefined behaviour). Every such document must
// give a clean Parse error, or decode exactly where TOML allows the character.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "manifest/toml_reader.h"
#include "test_util.h"

namespace qev::manifest {
namespace {

using testing::kAdapter;
using testing::with_adapter_keys;

std::string utf8(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

std::string replace_all(std::string text, std::string_view what, std::string_view with) {
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
  return text;
}

// Documents with "@" standing for the character, where it is a syntax error.
const std::vector<std::string>& bad_places() {
  static const std::vector<std::string> places = {
      "@",                                                  // a whole document
      "@\n" + std::string(kAdapter),                        // start of a line
      "  @ = 1\n",                                          // after white space
      with_adapter_keys("a@ = 1\n"),                        // after a bare key
      with_adapter_keys("\"a\"@ = 1\n"),                    // after a quoted key
      with_adapter_keys("a.@ = 1\n"),                       // after a dot
      with_adapter_keys("x = @\n"),                         // as a value
      with_adapter_keys("x = 1@\n"),                        // after an integer
      with_adapter_keys("x = 1.5@\n"),                      // after a float
      with_adapter_keys("x = true@\n"),                     // after a boolean
      with_adapter_keys("x = inf@\n"),                      // after inf
      with_adapter_keys("x = 1979-05-27@\n"),               // after a date
      with_adapter_keys("x = 'v' @\n"),                     // after a string
      with_adapter_keys("x = [1, @]\n"),                    // in an array
      with_adapter_keys("x = { y = 1 @}\n"),                // in an inline table
      "[adapter@]\n",                                       // in a table header
      "[[hints@]]\n",                                       // in an array-of-tables header
      with_adapter_keys("x = \"\\@\"\n"),                   // escaped, single line
      with_adapter_keys("x = \"\"\"\\@\"\"\"\n"),           // escaped, multi-line
      with_adapter_keys("x = \"\"\"a\\ @\n\"\"\"\n"),       // after a line-ending backslash's blank
  };
  return places;
}

// Where TOML allows the character: the adapter's name, and what it decodes to.
struct GoodPlace {
  std::string value;     // TOML text of the name
  std::string expected;  // the decoded name
};
const std::vector<GoodPlace>& good_places() {
  static const std::vector<GoodPlace> places = {
      {"\"a@z\"", "a@z"},
      {"'a@z'", "a@z"},
      {"\"\"\"a@\n@z\"\"\"", "a@\n@z"},
      {"'''\n@\n'''", "@\n"},
      // The line-ending backslash skips blanks and line breaks up to the
      // first other character, which is asked whether it is white space.
      {"\"\"\"a\\\n@z\"\"\"", "a@z"},
      {"\"\"\"a\\  \n\n   @z\"\"\"", "a@z"},
      {"\"mock\" # @", "mock"},
  };
  return places;
}

std::string named(std::string_view value) {
  return "# @ in a comment\n[adapter]\nname = " + std::string(value) +
         "\nversion = \"1\"\nmin_qev_core_version = \"0\"\n";
}

void expect_clean_parse_error(const std::string& text) {
  ParseError error = testing::parse_error(text);
  EXPECT_NE(error.message, TomlReaderFault().what()) << text;
  EXPECT_FALSE(error.message.empty()) << text;
}

TEST(TomlReader, LoneNonAsciiCharacterIsAParseError) {
  ParseError error = testing::parse_error("\xc3\xa9");  // "é", two bytes
  EXPECT_NE(error.message.find("saw '\xc3\xa9'"), std::string::npos) << error.message;
  EXPECT_EQ(error.line, 1u);
  EXPECT_EQ(error.column, 1u);

  // Each range's ends and a middle, and the characters around them.
  const char32_t representatives[] = {
      0x00A0, 0x00A1, 0x00E9, 0x0499, 0x049A,  // first range
      0x2C5D, 0x2C5E, 0x2FFF, 0x3000, 0x3057, 0x3058,  // second
      0xFB25, 0xFB26, 0xFDFD, 0xFEFE,  // third
  };
  for (char32_t c : representatives) {
    for (const std::string& place : bad_places()) {
      expect_clean_parse_error(replace_all(place, "@", utf8(c)));
    }
  }
}

TEST(TomlReader, EveryCharacterOfTheUnansweredRanges) {
  struct Range {
    char32_t first, last;
  };
  const Range ranges[] = {{0x00A1, 0x0499}, {0x2C5E, 0x3057}, {0xFB26, 0xFEFE}};
  for (const Range& range : ranges) {
    for (char32_t c = range.first; c <= range.last; ++c) {
      if (c == 0x3000) continue;  // toml++ knows it as a blank: below
      const std::string ch = utf8(c);
      for (std::string_view place : {"@", "a@ = 1\n", "x = 1@\n", "x = \"\"\"\\@\"\"\"\n"}) {
        expect_clean_parse_error(replace_all(std::string(place), "@", ch));
      }
      for (const GoodPlace& good : good_places()) {
        auto manifest = Manifest::parse(replace_all(named(good.value), "@", ch));
        ASSERT_TRUE(manifest) << std::hex << static_cast<std::uint32_t>(c) << ": "
                              << manifest.error().debug_string();
        EXPECT_EQ(manifest->adapter.name, replace_all(good.expected, "@", ch))
            << std::hex << static_cast<std::uint32_t>(c);
      }
    }
  }
  // U+3000 is a blank that TOML does not allow: still a clean error.
  for (const std::string& place : bad_places()) {
    expect_clean_parse_error(replace_all(place, "@", utf8(0x3000)));
  }
}

// toml++ asserts that a table header's key starts with a key character, and
// then reports the error itself: its assertions never stop a checking build.
TEST(TomlReader, InputAgainstItsAssertionsIsAnOrdinaryError) {
  for (const char* text : {"[=]", "[[=]]", "[ #]\n", "[.a]", "[\"a\".]"}) {
    ParseError error = testing::parse_error(text);
    EXPECT_NE(error.message.find("expected bare key starting character or string delimiter"),
              std::string::npos)
        << text << ": " << error.message;
  }
}

// The classifier behind every "is this white space?" answers each code point,
// and says yes exactly for TOML's two blanks and the line breaks, plus the
// 20 non-ASCII blanks and 3 line separators that toml++ reports as errors.
TEST(TomlReader, WhiteSpaceClassifierAnswersEveryCodePoint) {
  int blanks = 0;
  int breaks = 0;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (toml::impl::is_horizontal_whitespace(c)) ++blanks;
    if (toml::impl::is_vertical_whitespace(c)) ++breaks;
  }
  EXPECT_EQ(blanks, 2 + 20);
  EXPECT_EQ(breaks, 4 + 3);
}

}  // namespace
}  // namespace qev::manifest
