// Reading a pipe or terminal only once it has something to read, so that a
// reader that waits a long time (an idle session's output reader) need not
// hold a buffer while it waits.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <system_error>

namespace qev::platform {

// Waits until a read on `fd` can make progress: data, the end of the data
// or an error. Windows pipes have no such wait: there it returns at once and
// read_now waits instead.
std::error_code wait_readable(int fd);

// Reads up to `size` bytes of what the non-blocking `fd` holds now: nothing
// when it holds nothing yet, 0 at the end of the data (as read_waiting in
// handle_io.h). Interrupted reads are retried. Windows: waits for at least
// one byte, as read_waiting.
std::expected<std::optional<std::size_t>, std::error_code> read_now(int fd, char* buf,
                                                                   std::size_t size);

// True where read_now waits for a byte instead of answering "nothing yet"
// (Windows): a caller that must act before every wait then acts before
// every read.
bool read_now_waits();

}  // namespace qev::platform
