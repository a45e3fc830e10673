// Reading and writing the descriptors of pipes and terminals (POSIX file
// descriptors, Windows handles) that the platform's other services hand out.
//
// A descriptor made non-blocking here still waits where a function says it
// does: on POSIX with the system's readiness call. Windows has none for
// pipes: non-blocking is the pipe's PIPE_NOWAIT mode, and a wait for room is
// a series of short pauses between attempts.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string_view>
#include <system_error>

#include "platform/owned_fd.h"

namespace qev::platform {

// Makes writes on `fd` (and every copy of it) return at once when nothing
// fits instead of waiting.
std::error_code set_nonblocking(int fd);

// A second descriptor for the same open file, not inherited by children.
std::expected<OwnedFd, std::error_code> duplicate_handle(int fd);

// Writes what fits now into the non-blocking `fd`: 0 when nothing fits (or
// `bytes` is empty). Interrupted writes are retried.
std::expected<size_t, std::error_code> write_now(int fd, std::string_view bytes);

// Waits until a write on `fd` can make progress, without a time limit when
// `deadline` is empty. False when the deadline passed first; an error when
// no write ever can (the other side is gone: a terminal no process holds
// open reports EIO).
std::expected<bool, std::error_code> wait_writable(
    int fd, std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

// Reads up to `size` bytes, waiting for at least one (also on a
// non-blocking descriptor). 0 is the end of the data: the writer closed its
// end, or, on a terminal, no process holds the other side open any more.
std::expected<size_t, std::error_code> read_waiting(int fd, char* buf, size_t size);

// Writes all of `bytes` into the non-blocking pipe `fd`, waiting for room
// until `deadline` (std::errc::timed_out after it). A reader that has gone
// is an error (broken pipe), never a signal that ends the process.
// `*written` counts the bytes that went in, also on failure.
std::error_code write_pipe_until(int fd, std::string_view bytes,
                                 std::chrono::steady_clock::time_point deadline, size_t* written);

}  // namespace qev::platform
