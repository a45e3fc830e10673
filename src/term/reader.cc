#include "term/reader.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>

#include "platform/log.h"
#include "platform/read_ready.h"
#include "platform/thread.h"

namespace qev::term {

std::uint64_t count_cursor_queries(CursorScan& scan, std::string_view chunk) {
  std::uint64_t found = 0;
  unsigned s = scan.matched;
  const char* p = chunk.data();
  const char* end = p + chunk.size();
  while (p < end) {
    if (s == 0) {
      // Nothing matched: only an ESC can start a query, so skip to the next.
      p = static_cast<const char*>(std::memchr(p, '\x1b', static_cast<std::size_t>(end - p)));
      if (p == nullptr) break;
    }
    char b = *p++;
    if (b == kCursorQuery[s]) {
      if (++s == kCursorQuery.size()) {
        ++found;
        s = 0;
      }
    } else {
      // ESC only ever starts the query, so restarting on it is exact.
      s = b == '\x1b' ? 1 : 0;
    }
  }
  scan.matched = static_cast<std::uint8_t>(s);
  return found;
}

void answer_queries(LockedWriter& writer, std::uint64_t k) {
  using Clock = std::chrono::steady_clock;
  // Owed first: whoever holds the lock now writes them before it lets go,
  // should this thread not get the lock in time.
  writer.owed_answers.fetch_add(k, std::memory_order_acq_rel);
  const auto deadline = Clock::now() + kAnswerWait;
  std::unique_lock lock(writer.mu, std::defer_lock);
  if (!lock.try_lock_until(deadline)) return;
  // All answers of the chunk under one hold; what the full
  // terminal does not take by the deadline stays held for the next write.
  // Write failures are the program's loss, not the reader's.
  writer.take_owed_locked();
  (void)writer.writer.write_held_until(deadline);
}

ReaderHandle& ReaderHandle::operator=(ReaderHandle&& other) noexcept {
  if (this != &other) {
    if (thread_.joinable()) thread_.detach();
    shared_ = std::move(other.shared_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

ReaderHandle::~ReaderHandle() {
  if (thread_.joinable()) thread_.detach();
}

void ReaderHandle::join() {
  if (thread_.joinable()) thread_.join();
}

std::expected<ReaderHandle, PtyError> spawn_reader(PtySurface& surface, ChunkSink sink,
                                                   std::function<void()> on_end,
                                                   std::function<void()> on_idle,
                                                   platform::ThreadGroup* threads) {
  auto reader = surface.take_reader();
  if (!reader) return std::unexpected(reader.error());
  auto shared = std::make_shared<ReaderHandle::Shared>();
  auto thread = platform::start_thread(
      "pty_reader", platform::counted_in(threads, [reader = std::move(*reader), writer = surface.writer_handle(),
                     sink = std::move(sink), shared, on_end = std::move(on_end),
                     on_idle = std::move(on_idle)]() mutable {
    pty_reader_loop(std::move(reader), std::move(writer), std::move(sink), shared,
                    std::move(on_idle));
    if (!on_end) return;
    try {
      on_end();
    } catch (const std::exception& e) {
      platform::event_line(fmt::format("pty reader thread failed at its end: {}\n", e.what()));
    }
  }));
  // The reader goes with the thread's body: the surface cannot be read any more.
  if (!thread) {
    return std::unexpected(
        PtyError::io("cannot start the output reader thread: " + thread.error().message()));
  }
  return ReaderHandle(std::move(shared), std::move(*thread));
}

void pty_reader_loop(PtyReader reader, std::shared_ptr<LockedWriter> writer, ChunkSink sink,
                     std::shared_ptr<ReaderHandle::Shared> shared,
                     std::function<void()> on_idle) {
  try {
    // Held only while output comes: a reader that waits (an idle session's)
    // holds no buffer, and the freed one serves the next reader that wakes.
    std::unique_ptr<char[]> buf;
    CursorScan scan = new_cursor_scan();
    for (;;) {
      if (!buf) {
        // About to wait for output: whatever was queued goes out now.
        if (on_idle) on_idle();
        if (reader.wait_readable()) break;
        buf = std::make_unique_for_overwrite<char[]>(kReadBufferSize);
      } else if (on_idle && platform::read_now_waits()) {
        // Where a read cannot tell "nothing yet" from waiting, every read
        // may wait.
        on_idle();
      }
      auto n = reader.read_now(buf.get(), kReadBufferSize);
      if (!n) break;
      if (!*n) {
        buf.reset();
        continue;
      }
      if (**n == 0) break;
      std::string_view chunk(buf.get(), **n);
      if (std::uint64_t k = count_cursor_queries(scan, chunk); k > 0) {
        answer_queries(*writer, k);
        shared->queries_answered.fetch_add(k, std::memory_order_relaxed);
      }
      sink(chunk);
      shared->bytes_read.fetch_add(**n, std::memory_order_relaxed);
    }
  } catch (const std::exception& e) {
    platform::event_line(fmt::format("pty reader thread failed: {}\n", e.what()));
  } catch (...) {
    platform::event_line("pty reader thread failed\n");
  }
}

}  // namespace qev::term
