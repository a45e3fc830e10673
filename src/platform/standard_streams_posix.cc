/*
 * Passes standard input and output straight to read and write on the process's descriptors, with
 * nothing to open first; the console calls are fixed answers here.
 */
#include "platform/standard_streams.h"

#include <unistd.h>

#include <cerrno>

namespace qev::platform {

bool open_standard_streams() { return true; }

std::size_t read_standard_input(char* buf, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buf, size);
    if (n < 0 && errno == EINTR) continue;
    return n <= 0 ? 0 : static_cast<std::size_t>(n);
  }
}

bool write_standard_output(std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(STDOUT_FILENO, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // After a short write the next call takes up the rest: with 4 of 10 bytes taken, it starts at
    // offset 4 with 6 left.
    done += static_cast<size_t>(n);
  }
  return true;
}

bool lines_end_in_crlf() { return false; }

int run_on_console(const std::wstring&) { return 2; }

std::wstring command_line_after(int) { return {}; }

}  // namespace qev::platform
