#include "term/reader.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <vector>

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

std::expected<ReaderHandle, PtyError> spawn_reader(PtySurface& surface, ChunkSink sink) {
  auto reader = surface.take_reader();
  if (!reader) return std::unexpected(reader.error());
  auto shared = std::make_shared<ReaderHandle::Shared>();
  std::thread thread(pty_reader_loop, std::move(*reader), surface.writer_handle(), std::move(sink),
                     shared);
  return ReaderHandle(std::move(shared), std::move(thread));
}

void pty_reader_loop(PtyReader reader, std::shared_ptr<LockedWriter> writer, ChunkSink sink,
                     std::shared_ptr<ReaderHandle::Shared> shared) {
  try {
    std::vector<char> buf(kReadBufferSize);
    CursorScan scan = new_cursor_scan();
    while (!shared->stop.load(std::memory_order_relaxed)) {
      auto n = reader.read(buf.data(), buf.size());
      if (!n || *n == 0) break;
      std::string_view chunk(buf.data(), *n);
      if (std::uint64_t k = count_cursor_queries(scan, chunk); k > 0) {
        {
          // Answered before the chunk moves on, all under one hold; write
          // failures are the program's loss, not the reader's.
          std::lock_guard lock(writer->mu);
          for (std::uint64_t i = 0; i < k; ++i) (void)writer->writer.write_all(kCursorAnswer);
          (void)writer->writer.flush();
        }
        shared->queries_answered.fetch_add(k, std::memory_order_relaxed);
      }
      sink(chunk);
      shared->bytes_read.fetch_add(*n, std::memory_order_relaxed);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pty reader thread failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "pty reader thread failed\n");
  }
}

}  // namespace qev::term
