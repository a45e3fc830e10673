/*
 * Reads standard input in blocks, writes out each finished line that is not empty and keeps the
 * unfinished tail for the next read; the two console functions are stubs here.
 */
#include "platform/line_filter.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace qev::platform {
namespace {

bool write_all(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(STDOUT_FILENO, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

int run_line_filter() {
  std::string pending;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      // With "a\n\nb" pending, the first pass writes "a\n"; the second finds its newline at start
      // (2) and writes nothing; "b" waits for the next read.
      if (nl > start && !write_all(pending.substr(start, nl + 1 - start))) return 1;
    }
    pending.erase(0, start);
  }
  // A last line without its line end counts as a line.
  if (!pending.empty() && !write_all(pending + "\n")) return 1;
  return 0;
}

int run_on_console(const std::wstring&) { return 2; }

std::wstring command_line_after(int) { return {}; }

}  // namespace qev::platform
