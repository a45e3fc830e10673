/*
 * Runs a program under a pseudo-terminal that several threads can write to, resize, wait for and
 * kill. spawn_on_pty opens the terminal, starts the child, makes one handle for input and one for
 * output, and gives them all to a PtySurface. Input passes through LockedWriter, whose lock orders
 * the writes, to PtyWriter, which holds bytes that did not fit and sends them before newer ones.
 * Cursor answers counted in `owed_answers` join those held bytes. Output is read through the
 * single PtyReader that take_reader hands out.
 */
#include "term/pty_surface.h"

#include <fmt/format.h>

#include "platform/child_process.h"
#include "platform/handle_io.h"
#include "platform/read_ready.h"

namespace qev::term {

std::string PtyError::message() const {
  switch (kind_) {
    case Kind::kOpen: return fmt::format("failed to open a pty: {}", detail_);
    case Kind::kSpawn: return fmt::format("failed to spawn a child under the pty: {}", detail_);
    case Kind::kIo: return fmt::format("surface i/o failed: {}", detail_);
    case Kind::kWriterTaken: return "the surface writer was already taken";
    case Kind::kReaderTaken: return "the surface reader was already taken";
  }
  return "surface error";
}

std::error_code PtyWriter::write_waiting(std::string_view bytes) {
  while (!bytes.empty()) {
    auto n = platform::write_now(fd_.get(), bytes);
    if (!n) return n.error();
    if (*n > 0) {
      bytes.remove_prefix(*n);
      continue;
    }
    // Zero bytes written means there is no room now. This wait has no deadline, so a program that
    // does not read its input keeps the caller waiting, along with any lock it holds.
    if (auto ready = platform::wait_writable(fd_.get()); !ready) return ready.error();
  }
  return {};
}

std::error_code PtyWriter::write_all(std::string_view bytes) {
  if (!held_.empty()) {
    std::string rest = std::move(held_);
    held_.clear();
    // A failure loses the rest, as it would have lost the whole chunk.
    if (std::error_code ec = write_waiting(rest)) return ec;
  }
  // With empty `bytes` the call still sends what was held, so write_all("") works as a flush.
  return write_waiting(bytes);
}

std::expected<TryWrite, std::error_code> PtyWriter::try_write(std::string_view bytes) {
  // Held bytes are older and must go in first. Repeating this call does not drain them; write_all
  // or write_held_until does.
  if (!held_.empty()) return TryWrite::kWouldBlock;
  std::size_t done = 0;
  while (done < bytes.size()) {
    auto n = platform::write_now(fd_.get(), bytes.substr(done));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    done += *n;
  }
  // Tested before the zero case so that an empty chunk counts as written, not as blocked.
  if (done == bytes.size()) return TryWrite::kWritten;
  if (done == 0) return TryWrite::kWouldBlock;
  // Nothing is overwritten, as `held_` is empty here. If 4 of 10 bytes went in, the last 6 are
  // kept and the caller must not send them again.
  held_.assign(bytes.substr(done));
  return TryWrite::kHeld;
}

std::expected<bool, std::error_code> PtyWriter::write_held_until(
    std::chrono::steady_clock::time_point deadline) {
  // Counts the bytes sent, which are cut from `held_` on the way out: 10 held and 4 sent by the
  // deadline leave 6 and return false. A failed write drops everything, while a failed wait keeps
  // the unsent part.
  std::size_t done = 0;
  while (done < held_.size()) {
    auto n = platform::write_now(fd_.get(), std::string_view(held_).substr(done));
    if (!n) {
      held_.clear();  // lost, as a failed write_all loses its bytes
      return std::unexpected(n.error());
    }
    if (*n > 0) {
      done += *n;
      continue;
    }
    auto ready = platform::wait_writable(fd_.get(), deadline);
    if (!ready) {
      held_.erase(0, done);
      return std::unexpected(ready.error());
    }
    if (!*ready) break;
  }
  held_.erase(0, done);
  return held_.empty();
}

void LockedWriter::take_owed_locked() {
  // The exchange reads and zeroes the count in one step, so an answer added at the same moment
  // falls into this round or a later one and is not counted twice. Three owed answers add 18 bytes
  // behind those already held, which keeps a partly sent chunk in one piece.
  for (std::uint64_t n = owed_answers.exchange(0, std::memory_order_acq_rel); n > 0; --n) {
    writer.hold(kCursorAnswer);
  }
}

std::error_code LockedWriter::write_all(std::string_view bytes) {
  std::lock_guard lock(mu);
  take_owed_locked();
  if (std::error_code ec = writer.write_all(bytes)) return ec;
  // A reader that gave up waiting while this write was stuck owes its
  // answers now: nobody else may come to write them.
  take_owed_locked();
  // The result is dropped because the caller's own bytes are already in, and an error here would
  // read as their failure.
  if (writer.holds_bytes()) (void)writer.write_all("");
  return {};
}

std::expected<std::size_t, std::error_code> PtyReader::read(char* buf, std::size_t size) {
  return platform::read_waiting(fd_.get(), buf, size);
}

std::error_code PtyReader::wait_readable() { return platform::wait_readable(fd_.get()); }

std::expected<std::optional<std::size_t>, std::error_code> PtyReader::read_now(char* buf,
                                                                             std::size_t size) {
  return platform::read_now(fd_.get(), buf, size);
}

// `child_` copies the handle before `killer_` moves it. Members are initialised in the order the
// class declares them, so swapping those two declarations would leave `child_` null.
PtySurface::PtySurface(std::optional<std::uint32_t> pid, std::shared_ptr<LockedWriter> writer,
                       platform::PtyTerminal terminal, std::shared_ptr<platform::PtyChild> child,
                       PtyReader reader)
    : pid_(pid),
      writer_(std::move(writer)),
      terminal_(std::move(terminal)),
      child_(child),
      killer_(std::move(child)),
      reader_(std::move(reader)) {}

PtySurface::~PtySurface() = default;  // the last PtyChild handle kills and reaps

std::expected<void, PtyError> PtySurface::write(std::string_view bytes) {
  if (std::error_code ec = writer_->write_all(bytes)) return std::unexpected(PtyError::io(ec));
  return {};
}

std::expected<TryWrite, PtyError> PtySurface::try_write(std::string_view bytes) {
  std::unique_lock lock(writer_->mu, std::try_to_lock);
  if (!lock.owns_lock()) return TryWrite::kWouldBlock;
  writer_->take_owed_locked();  // held answers make this kWouldBlock
  auto done = writer_->writer.try_write(bytes);
  if (!done) return std::unexpected(PtyError::io(done.error()));
  return *done;
}

std::expected<void, PtyError> PtySurface::resize(SurfaceSize size) {
  std::lock_guard lock(master_mu_);
  if (std::error_code ec = terminal_.resize(size.rows, size.cols)) {
    return std::unexpected(PtyError::io(ec));
  }
  return {};
}

std::expected<PtyReader, PtyError> PtySurface::take_reader() {
  std::lock_guard lock(reader_mu_);
  if (!reader_) return std::unexpected(PtyError::reader_taken());
  PtyReader reader = std::move(*reader_);
  // Moving the value out leaves the optional engaged; this reset is what makes a second call fail.
  reader_.reset();
  return reader;
}

void PtySurface::kill() {
  // A wait holds `child_mu_` until the program ends, so a kill that needed that lock could not cut
  // the wait short.
  std::lock_guard lock(killer_mu_);
  killer_->kill_group();
}

void PtySurface::hang_up() {
  std::lock_guard lock(killer_mu_);
  killer_->hang_up_group();
}

std::expected<ExitStatus, PtyError> PtySurface::wait() {
  std::expected<int, std::error_code> status;
  {
    // Released before `master_mu_` is taken, so resize() can be held up by the closing below but
    // not by the whole run of the program.
    std::lock_guard lock(child_mu_);
    status = child_->wait();
  }
  if (!status) return std::unexpected(PtyError::io(status.error()));
  {
    std::lock_guard lock(master_mu_);
    terminal_.close_after_exit();
  }
  ExitStatus out;
  out.code = platform::exit_code_from_wait_status(*status);
  out.signal = platform::signal_from_wait_status(*status);
  return out;
}

std::expected<std::unique_ptr<PtySurface>, PtyError> spawn_on_pty(PtyCommand command, SurfaceSize size) {
  auto terminal = platform::PtyTerminal::open(size.rows, size.cols);
  if (!terminal) return std::unexpected(PtyError::open(terminal.error()));

  platform::PtyProgram program{std::move(command.program), std::move(command.args),
                               std::move(command.cwd), std::move(command.env)};
  // From here on the child is owned: any early return kills and reaps it.
  auto child = terminal->start(program);
  if (!child) return std::unexpected(PtyError::spawn(child.error()));

  // A handle each for reader and writer, so each outlives the surface on
  // its own.
  auto writer_fd = terminal->input();
  if (!writer_fd) return std::unexpected(PtyError::io(writer_fd.error()));
  // Non-blocking, so that a write can refuse to wait (try_write); the writer
  // waits for room itself. On POSIX the flag belongs to the open terminal,
  // so the reader's handle is non-blocking too and waits in poll.
  if (std::error_code ec = platform::set_nonblocking(writer_fd->get())) {
    return std::unexpected(PtyError::io(ec));
  }
  auto reader_fd = terminal->output();
  if (!reader_fd) return std::unexpected(PtyError::io(reader_fd.error()));

  // Read before the constructor call, whose arguments move the same child handle and have no fixed
  // order of evaluation.
  const std::uint32_t pid = (*child)->pid();
  auto writer = std::make_shared<LockedWriter>(PtyWriter(std::move(*writer_fd)));
  return std::unique_ptr<PtySurface>(new PtySurface(pid, std::move(writer), std::move(*terminal),
                                                    std::move(*child),
                                                    PtyReader(std::move(*reader_fd))));
}

}  // namespace qev::term
