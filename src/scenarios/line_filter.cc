/*
 * Reads input in pieces of up to 4096 bytes, writes each finished non-empty line at once and
 * carries the unfinished rest over in `pending`.
 */
#include "scenarios/line_filter.h"

#include <string>

#include "platform/standard_streams.h"

namespace qev::scenarios {

int run_line_filter() {
  if (!platform::open_standard_streams()) return 1;
  const bool crlf = platform::lines_end_in_crlf();
  const std::string line_end = crlf ? "\r\n" : "\n";
  std::string pending;
  char buf[4096];
  for (;;) {
    std::size_t n = platform::read_standard_input(buf, sizeof buf);
    if (n == 0) break;
    pending.append(buf, n);
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      // With CR LF, "ab\r\n" has nl 3 and end 2, giving "ab"; "\r\n" gives end equal to start and
      // is skipped.
      std::size_t end = crlf && nl > start && pending[nl - 1] == '\r' ? nl - 1 : nl;
      if (end > start && !platform::write_standard_output(pending.substr(start, end - start) + line_end)) return 1;
    }
    pending.erase(0, start);
  }
  if (!pending.empty() && !platform::write_standard_output(pending + line_end)) return 1;
  return 0;
}

}  // namespace qev::scenarios
