#include "term/line_splitter.h"

#include <algorithm>

namespace qev::term {

LineSplitter::LineSplitter(std::size_t max_line) : max_line_(max_line) {}

void LineSplitter::feed(std::string_view chunk) {
  if (dropping_) {
    std::size_t lf = chunk.find('\n');
    if (lf == std::string_view::npos) return;
    dropping_ = false;
    chunk.remove_prefix(lf + 1);
  }
  // Only the unfinished line is kept. It began in the last chunk (an older
  // start would still be unconsumed), so this moves less than one chunk.
  if (start_ > 0) {
    buffer_.erase(0, start_);
    scanned_ -= start_;
    start_ = 0;
  }
  buffer_.append(chunk);
}

std::optional<LineSplitter::Event> LineSplitter::next() {
  std::size_t lf = buffer_.find('\n', scanned_);
  if (lf != std::string::npos) return take(lf, lf + 1);
  scanned_ = buffer_.size();
  // Beyond the limit even if a carriage return comes last: report it now and
  // drop the rest of it as it arrives.
  if (buffer_.size() - start_ > max_line_ + 1) {
    Event event = too_long(std::string_view(buffer_).substr(start_));
    buffer_.clear();
    start_ = scanned_ = 0;
    dropping_ = true;
    return event;
  }
  return std::nullopt;
}

std::optional<LineSplitter::Event> LineSplitter::finish() {
  if (dropping_ || start_ >= buffer_.size()) return std::nullopt;
  return take(buffer_.size(), buffer_.size());
}

std::optional<LineSplitter::Event> LineSplitter::take(std::size_t end, std::size_t next_start) {
  std::string_view line(buffer_.data() + start_, end - start_);
  start_ = scanned_ = next_start;
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (line.size() > max_line_) return too_long(line);
  return Event{Event::Kind::kLine, line};
}

LineSplitter::Event LineSplitter::too_long(std::string_view line) {
  std::size_t n = std::min(kHeadBytes, line.size());
  // Cut before a character, not inside one.
  while (n > 0 && n < line.size() && (static_cast<unsigned char>(line[n]) & 0xC0) == 0x80) --n;
  head_.assign(line.substr(0, n));
  return Event{Event::Kind::kTooLong, head_};
}

}  // namespace qev::term
