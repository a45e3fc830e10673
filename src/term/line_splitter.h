// Splits a byte stream into lines, for the translation binary's output.
//
// A line ends at a line feed; a carriage return right before it is dropped.
// The search for the line feed resumes where the last one stopped, so a long
// line costs one pass however it is cut into reads. A line longer than the
// limit is never held whole: it is reported once, as soon as it is known to
// be too long, with its first bytes, and everything up to the next line feed
// is dropped; the lines after it come through as usual. Memory stays within
// the limit plus one fed chunk.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qev::term {

class LineSplitter {
 public:
  // How many leading bytes a too-long line is reported with.
  static constexpr std::size_t kHeadBytes = 32;

  struct Event {
    enum class Kind {
      kLine,     // `text` is the line, without its line feed
      kTooLong,  // `text` is the line's first (at most kHeadBytes) bytes
    };
    Kind kind;
    std::string_view text;  // valid until the next call
  };

  // `max_line`: the longest line kept, in bytes, without the line feed and
  // the carriage return before it.
  explicit LineSplitter(std::size_t max_line);

  // Adds bytes read from the stream. Take every event with next() before
  // feeding more.
  void feed(std::string_view chunk);

  // The next complete line, or the report of a line that is too long;
  // nothing when more bytes are needed.
  std::optional<Event> next();

  // At the end of the stream: the last line when it had no line feed (never
  // an empty one, nor the rest of a line being dropped).
  std::optional<Event> finish();

 private:
  std::optional<Event> take(std::size_t end, std::size_t next_start);
  Event too_long(std::string_view line);

  const std::size_t max_line_;
  std::string buffer_;
  std::size_t start_ = 0;     // first byte of the current line in buffer_
  std::size_t scanned_ = 0;   // buffer_[start_, scanned_) holds no line feed
  bool dropping_ = false;     // inside a too-long line: drop to its line feed
  std::string head_;          // the text of the last kTooLong event
};

}  // namespace qev::term
