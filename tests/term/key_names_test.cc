/*
 * Checks how a typed key name becomes the bytes a terminal program receives, and that a name with
 * no meaning gives nullopt. One table covers named keys, control combinations and single
 * characters through parse_key_name; a shorter test calls ctrl_byte directly with the part that
 * follows the prefix.
 */
#include "term/key_names.h"

#include <gtest/gtest.h>

namespace qev::term {
namespace {

TEST(KeyNames, Table) {
  struct Case {
    std::string name;
    std::optional<std::string> bytes;
  };
  // Names match in either case and with surrounding space removed, including the Unicode em space
  // before "q". The NUL results are built with a length because the literal "\0" would convert to
  // an empty string.
  const Case cases[] = {
      {"Enter", "\r"}, {"  ENTER\t", "\r"}, {"enter", "\r"}, {"return", "\r"}, {"cr", "\r"},
      {"newline", "\n"}, {"LF", "\n"}, {"tab", "\t"}, {"esc", "\x1b"}, {"Escape", "\x1b"},
      {"backspace", "\x7f"}, {"bs", "\x7f"}, {"space", " "}, {"up", "\x1b[A"}, {"down", "\x1b[B"},
      {"right", "\x1b[C"}, {"left", "\x1b[D"}, {"home", "\x1b[H"}, {"end", "\x1b[F"},
      {"pageup", "\x1b[5~"}, {"PgUp", "\x1b[5~"}, {"pagedown", "\x1b[6~"}, {"pgdn", "\x1b[6~"},
      {"delete", "\x1b[3~"}, {"del", "\x1b[3~"}, {"insert", "\x1b[2~"}, {"ins", "\x1b[2~"},
      // Control keys.
      {"ctrl+c", "\x03"}, {"CTRL+C", "\x03"}, {"c-c", "\x03"}, {"C-C", "\x03"},
      {"ctrl+a", "\x01"}, {"ctrl+z", "\x1a"}, {"ctrl+space", std::string(1, '\0')},
      {"ctrl+@", std::string(1, '\0')}, {"ctrl+[", "\x1b"}, {"ctrl+\\", "\x1c"}, {"ctrl+]", "\x1d"},
      {"ctrl+^", "\x1e"}, {"ctrl+_", "\x1f"}, {"ctrl+?", "\x7f"},
      {"ctrl+1", std::nullopt}, {"ctrl+", std::nullopt}, {"c-", std::nullopt},
      {"ctrl+ab", std::nullopt}, {"ctrl+é", std::nullopt},
      // Single characters keep their case; multi-byte ones their UTF-8.
      {"A", "A"}, {"a", "a"}, {"c", "c"}, {"é", "\xc3\xa9"}, {" x ", "x"}, {"\xe2\x80\x83q", "q"},
      {"€", "\xe2\x82\xac"},
      // Nothing.
      {"   ", std::nullopt}, {"", std::nullopt}, {"f1", std::nullopt}, {"enterx", std::nullopt},
      {"\xff", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_key_name(c.name), c.bytes) << "name: " << c.name;
}

TEST(KeyNames, CtrlByte) {
  EXPECT_EQ(ctrl_byte("space"), '\0');
  // A letter gives its place in the alphabet, whatever its case: b is the second, so the byte is
  // 0x02.
  EXPECT_EQ(ctrl_byte("b"), '\x02');
  EXPECT_EQ(ctrl_byte("B"), '\x02');
  EXPECT_EQ(ctrl_byte(""), std::nullopt);
  EXPECT_EQ(ctrl_byte("bb"), std::nullopt);
  EXPECT_EQ(ctrl_byte("!"), std::nullopt);
}

}  // namespace
}  // namespace qev::term
