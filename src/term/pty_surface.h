// One program running under a pseudo-terminal, shared by a session's threads.
//
// Each part of a surface (pid, writer, master, child, killer, reader slot)
// sits behind a lock of its own; no operation holds two of them, so a thread
// blocked in wait() never holds up kill(), resize() or write().
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/owned_fd.h"
#include "platform/pty.h"
#include "platform/timed_mutex.h"

namespace qev::term {

// A terminal size in character cells.
struct SurfaceSize {
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
  bool operator==(const SurfaceSize&) const = default;
};

// What to start: program, arguments, working folder, environment on top of
// this process's own.
struct PtyCommand {
  std::string program;
  std::vector<std::string> args;
  std::optional<std::string> cwd;
  std::vector<std::pair<std::string, std::string>> env;
};

class PtyError {
 public:
  enum class Kind { kOpen, kSpawn, kIo, kWriterTaken, kReaderTaken };

  static PtyError open(std::string text) { return {Kind::kOpen, std::move(text)}; }
  static PtyError spawn(std::string text) { return {Kind::kSpawn, std::move(text)}; }
  static PtyError io(std::string text) { return {Kind::kIo, std::move(text)}; }
  static PtyError io(std::error_code ec) { return {Kind::kIo, ec.message()}; }
  static PtyError writer_taken() { return {Kind::kWriterTaken, {}}; }
  static PtyError reader_taken() { return {Kind::kReaderTaken, {}}; }

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  // "failed to open a pty: {}", "failed to spawn a child under the pty: {}",
  // "surface i/o failed: {}", "the surface writer was already taken",
  // "the surface reader was already taken".
  std::string message() const;

 private:
  PtyError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

// How a program ended. `code` is its exit status, or 128 + the signal
// number when a signal ended it.
struct ExitStatus {
  std::int32_t code = 0;
  std::optional<int> signal;
  bool success() const { return code == 0 && !signal; }
};

// What a write that must not wait did with its bytes.
enum class TryWrite {
  kWritten,     // every byte is in the terminal
  kHeld,        // some went in; the writer holds the rest, which goes in
                // before any later bytes (see PtySurface::try_write)
  kWouldBlock,  // nothing was written: the caller still owns the bytes
};

// The terminal's input side (the child's standard input). The descriptor is
// non-blocking; waiting is done here.
class PtyWriter {
 public:
  explicit PtyWriter(platform::OwnedFd fd) : fd_(std::move(fd)) {}
  // Writes whatever is held, then every byte, waiting while the terminal's
  // input is full.
  std::error_code write_all(std::string_view bytes);
  // Writes what fits now. Nothing at all when bytes are still held. The
  // rest of a partly written chunk is held for the next write_all.
  std::expected<TryWrite, std::error_code> try_write(std::string_view bytes);
  // Puts `bytes` behind whatever is held; the next write_all writes them
  // first.
  void hold(std::string_view bytes) { held_.append(bytes); }
  // Writes what is held, waiting for room until `deadline` at the latest;
  // what does not fit by then stays held. True when nothing is left held.
  std::expected<bool, std::error_code> write_held_until(
      std::chrono::steady_clock::time_point deadline);
  bool holds_bytes() const { return !held_.empty(); }

 private:
  std::error_code write_waiting(std::string_view bytes);

  platform::OwnedFd fd_;
  std::string held_;
};

// A program asks where the cursor is with kCursorQuery; the output reader
// answers each with kCursorAnswer, and the writer below puts in the answers
// the reader owes.
inline constexpr std::string_view kCursorQuery = "\x1b[6n";
inline constexpr std::string_view kCursorAnswer = "\x1b[1;1R";

// The writer with the lock that orders every write into the terminal. The
// surface and the output reader share one of these.
//
// The output reader must never wait long for the lock: a holder can be
// stuck in a write for as long as the program does not read its input, and
// a reader stuck behind it would stop draining the program's output. A
// reader that cannot get the lock in time leaves its cursor answers owed;
// every holder of the lock writes owed answers ahead of its own bytes and
// once more before it lets go, so an answer is never left behind a holder
// that has finished.
struct LockedWriter {
  explicit LockedWriter(PtyWriter w) : writer(std::move(w)) {}

  // Under `mu`: moves the owed answers in front of the held bytes' end, to
  // be written by the next write.
  void take_owed_locked();
  // Takes the lock and writes the owed answers and `bytes`, waiting as long
  // as that takes, then any answer owed meanwhile.
  std::error_code write_all(std::string_view bytes);

  platform::TimedMutex mu;
  PtyWriter writer;
  // Cursor answers that the output reader could not write itself.
  std::atomic<std::uint64_t> owed_answers{0};
};

// The terminal's output side.
class PtyReader {
 public:
  explicit PtyReader(platform::OwnedFd fd) : fd_(std::move(fd)) {}
  PtyReader(PtyReader&&) = default;
  PtyReader& operator=(PtyReader&&) = default;
  // Reads up to `size` bytes, waiting for at least one. 0 means end of
  // output (every holder of the slave side has closed it). Interrupted
  // reads are retried.
  std::expected<std::size_t, std::error_code> read(char* buf, std::size_t size);
  // The same in two steps, so that no buffer is needed while waiting: waits
  // until a read can make progress; then reads what is there now (nothing
  // when another read took it first).
  std::error_code wait_readable();
  std::expected<std::optional<std::size_t>, std::error_code> read_now(char* buf, std::size_t size);

 private:
  platform::OwnedFd fd_;
};

class PtySurface {
 public:
  PtySurface(const PtySurface&) = delete;
  PtySurface& operator=(const PtySurface&) = delete;
  // A child still running when the last owner lets go is killed (its whole
  // process group) and reaped.
  ~PtySurface();

  // Writes all bytes to the program's input and flushes, under the writer
  // lock, so the bytes of one call never interleave with another writer.
  std::expected<void, PtyError> write(std::string_view bytes);

  // The same without ever waiting: not for the writer lock (kWouldBlock when
  // another thread has it), not for room in the terminal. A chunk that fits
  // only in part is still whole and in order: the writer holds its rest and
  // every later write, the reader's answers included, puts that rest in
  // first. Whoever gets kHeld must see that some later write() follows
  // (write("") is enough) so the rest does not wait for other input.
  std::expected<TryWrite, PtyError> try_write(std::string_view bytes);

  // Pixel sizes are always 0.
  std::expected<void, PtyError> resize(SurfaceSize size);

  // The child's process id, fixed for the surface's life.
  std::optional<std::uint32_t> pid() const { return pid_; }

  // The single output reader; a second call fails with kReaderTaken.
  std::expected<PtyReader, PtyError> take_reader();

  // The writer and its lock, as used by write().
  std::shared_ptr<LockedWriter> writer_handle() const { return writer_; }

  // Kills the program's process group. Always succeeds, also when the
  // program has already ended.
  void kill();

  // Asks the program's process group to end, as a terminal that hangs up
  // does (SIGHUP; nothing on Windows, see PtyChild::hang_up_group). Always
  // succeeds; the program may ignore it.
  void hang_up();

  // Blocks until the program has ended. Returns the same status on every
  // call. Once the program has ended the terminal is told so (on Windows
  // the pseudo console is closed then, which ends the output once what it
  // holds is read, as a POSIX terminal's output ends with its last program).
  std::expected<ExitStatus, PtyError> wait();

 private:
  friend std::expected<std::unique_ptr<PtySurface>, PtyError> spawn_on_pty(PtyCommand, SurfaceSize);
  PtySurface(std::optional<std::uint32_t> pid, std::shared_ptr<LockedWriter> writer,
             platform::PtyTerminal terminal, std::shared_ptr<platform::PtyChild> child,
             PtyReader reader);

  const std::optional<std::uint32_t> pid_;
  const std::shared_ptr<LockedWriter> writer_;
  std::mutex master_mu_;
  platform::PtyTerminal terminal_;  // the master side
  std::mutex child_mu_;  // held for the whole of a wait
  std::shared_ptr<platform::PtyChild> child_;
  std::mutex killer_mu_;
  std::shared_ptr<platform::PtyChild> killer_;  // same child, own lock
  std::mutex reader_mu_;
  std::optional<PtyReader> reader_;
};

// Opens a pseudo-terminal (Windows: a pseudo console) at `size`, starts
// `command` under it and keeps no handle on its program side. A failure releases everything made so far: no
// descriptor and no child is left behind.
std::expected<std::unique_ptr<PtySurface>, PtyError> spawn_on_pty(PtyCommand command, SurfaceSize size);

}  // namespace qev::term
