// The output reader: a thread that drains a terminal's output into a sink
// and answers the program's cursor-position queries on the way.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string_view>
#include <thread>

#include "platform/thread_group.h"
#include "term/pty_surface.h"

namespace qev::term {

inline constexpr std::size_t kReadBufferSize = 8192;
// How long the reader waits, per chunk, to write its cursor answers. A
// terminal whose program stops reading its input must not stop the reader;
// answers not written by then are left to the terminal's next writer.
inline constexpr std::chrono::milliseconds kAnswerWait{100};

// How many bytes of kCursorQuery end the output seen so far (0 to 3).
struct CursorScan {
  std::uint8_t matched = 0;
};

inline CursorScan new_cursor_scan() { return {}; }

// The number of complete queries in `chunk`, continuing from `scan` (so a
// query split across chunks counts once, in the chunk that completes it).
std::uint64_t count_cursor_queries(CursorScan& scan, std::string_view chunk);

// Called on the reader thread once per chunk, in output order. The bytes are
// valid only during the call.
using ChunkSink = std::function<void(std::string_view chunk)>;

// What the starter keeps of a running reader. Dropping it leaves the thread
// running to its own end (end of output or a failed read).
class ReaderHandle {
 public:
  struct Shared {
    std::atomic<std::uint64_t> queries_answered{0};
    std::atomic<std::uint64_t> bytes_read{0};
  };

  ReaderHandle(std::shared_ptr<Shared> shared, std::thread thread)
      : shared_(std::move(shared)), thread_(std::move(thread)) {}
  ReaderHandle(ReaderHandle&&) noexcept = default;
  ReaderHandle& operator=(ReaderHandle&& other) noexcept;
  ~ReaderHandle();

  std::uint64_t queries_answered() const {
    return shared_->queries_answered.load(std::memory_order_relaxed);
  }
  std::uint64_t bytes_read() const { return shared_->bytes_read.load(std::memory_order_relaxed); }

  // Waits for the thread to end (at end of output). Nothing in the broker
  // needs this; tests and benchmarks do.
  void join();

 private:
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

// Takes the surface's reader (kReaderTaken on a second call, starting
// nothing) and its writer handle, and starts the reader thread. When the
// thread cannot be started (kIo), the reader is gone with it. `on_end`,
// when given, runs on the reader thread once it has handed on its last
// chunk: at the end of the output or after a failed read. `on_idle`, when
// given, runs on the reader thread each time it has handed on every chunk
// and finds no more output to read yet, just before it waits for some: a
// sink may hold back work for a burst of chunks until then.
// The thread counts in `threads`, when given.
std::expected<ReaderHandle, PtyError> spawn_reader(PtySurface& surface, ChunkSink sink,
                                                   std::function<void()> on_end = {},
                                                   std::function<void()> on_idle = {},
                                                   platform::ThreadGroup* threads = nullptr);

// Writes `k` cursor answers (and any still owed) into the terminal under
// one hold of its writer lock, waiting at most kAnswerWait for the lock and
// for room. What cannot be written in time is left owed or held, and the
// terminal's next writer puts it in.
void answer_queries(LockedWriter& writer, std::uint64_t k);

// The reader thread's body: read up to 8192 bytes, answer every completed
// query with kCursorAnswer (answer_queries), then hand the chunk to the sink
// (never while holding the lock). Ends at end of output
// or on a read failure other than an interruption, silently. The 8192-byte
// buffer is held only while output comes: while the terminal has nothing to
// read, the thread waits without one.
void pty_reader_loop(PtyReader reader, std::shared_ptr<LockedWriter> writer, ChunkSink sink,
                     std::shared_ptr<ReaderHandle::Shared> shared,
                     std::function<void()> on_idle = {});

}  // namespace qev::term
