#include "term/line_splitter.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace qev::term {
namespace {

using EventKind = LineSplitter::Event::Kind;
using Events = std::vector<std::pair<EventKind, std::string>>;

constexpr EventKind L = EventKind::kLine;
constexpr EventKind T = EventKind::kTooLong;

// Feeds the chunks in order, taking every event after each, then finishes.
Events split(std::size_t max_line, const std::vector<std::string>& chunks) {
  LineSplitter lines(max_line);
  Events out;
  for (const std::string& chunk : chunks) {
    lines.feed(chunk);
    while (auto event = lines.next()) out.emplace_back(event->kind, std::string(event->text));
  }
  if (auto last = lines.finish()) out.emplace_back(last->kind, std::string(last->text));
  return out;
}

TEST(LineSplitter, LinesAcrossChunksAndTheLimit) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    Events events;
  };
  const Case cases[] = {
      {"one chunk", {"ab\ncd\n"}, {{L, "ab"}, {L, "cd"}}},
      {"empty lines", {"\n\r\n"}, {{L, ""}, {L, ""}}},
      {"split line and CR", {"a", "b\r", "\n", "c"}, {{L, "ab"}, {L, "c"}}},
      {"a CR inside stays", {"a\rb\n"}, {{L, "a\rb"}}},
      {"last line without LF", {"x\ntail"}, {{L, "x"}, {L, "tail"}}},
      {"exactly the limit", {"12345678\n"}, {{L, "12345678"}}},
      {"the limit and a CR", {"1234", "5678\r", "\n"}, {{L, "12345678"}}},
      {"one over, LF in the chunk", {"123456789\nok\n"}, {{T, "123456789"}, {L, "ok"}}},
      {"one over, then CR", {"123456789\r\nok\n"}, {{T, "123456789"}, {L, "ok"}}},
      // Known to be too long before its end arrives: reported once, the rest
      // dropped up to the line feed, then lines as usual.
      {"dropped across chunks", {"0123456789", "abc", "def\nok\n", "x\n"},
       {{T, "0123456789"}, {L, "ok"}, {L, "x"}}},
      {"dropped to the end", {"0123456789", "abc"}, {{T, "0123456789"}}},
      {"dropped, LF ends a chunk", {"0123456789", "abc\n", "ok"}, {{T, "0123456789"}, {L, "ok"}}},
      {"limit and a CR, no LF yet", {"12345678\r"}, {{L, "12345678"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(split(8, c.chunks), c.events) << c.name;
}

TEST(LineSplitter, TooLongLineIsReportedByItsHeadCutBeforeACharacter) {
  std::string long_line;
  for (int i = 0; i < 50; ++i) long_line += "\xc3\xa9";  // é, two bytes
  // The head is at most 32 bytes: 16 whole characters.
  EXPECT_EQ(split(40, {long_line + "\nok\n"}),
            (Events{{T, long_line.substr(0, 32)}, {L, "ok"}}));
  // One byte in front: the 17th character would be cut, so it is left out.
  EXPECT_EQ(split(40, {"x" + long_line, "\n"}), (Events{{T, "x" + long_line.substr(0, 30)}}));
}

TEST(LineSplitter, LongStreamWithoutALineFeedGivesOneReport) {
  // 64 MiB without a line feed in 64 KiB reads: one report, and the line
  // that follows.
  LineSplitter lines(1 << 20);
  const std::string chunk(64 << 10, 'x');
  int reports = 0;
  for (int i = 0; i < 1024; ++i) {
    lines.feed(chunk);
    while (auto event = lines.next()) {
      EXPECT_EQ(event->kind, EventKind::kTooLong);
      EXPECT_EQ(event->text, std::string(32, 'x'));
      ++reports;
    }
  }
  EXPECT_EQ(reports, 1);
  lines.feed("tail\nnext\n");
  auto event = lines.next();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->kind, EventKind::kLine);
  EXPECT_EQ(event->text, "next");
  EXPECT_FALSE(lines.next());
  EXPECT_FALSE(lines.finish());
}

}  // namespace
}  // namespace qev::term
