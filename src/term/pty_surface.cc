#include "term/pty_surface.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/child_process.h"
#include "term/reader.h"

namespace qev::term {
namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

// A second descriptor for the same master, so reader and writer each own
// theirs and outlive the surface independently.
std::expected<platform::OwnedFd, std::error_code> dup_fd(int fd) {
  platform::OwnedFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!copy) return std::unexpected(last_error());
  return copy;
}

// Waits until the descriptor is ready for `events`, or at most
// `timeout_ms` when that is not negative.
std::error_code wait_ready(int fd, short events, int timeout_ms = -1) {
  for (;;) {
    pollfd p{fd, events, 0};
    if (::poll(&p, 1, timeout_ms) >= 0) return {};
    if (errno != EINTR) return last_error();
  }
}

}  // namespace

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
    ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (std::error_code ec = wait_ready(fd_.get(), POLLOUT)) return ec;
        continue;
      }
      return last_error();
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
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
  return write_waiting(bytes);
}

std::expected<TryWrite, std::error_code> PtyWriter::try_write(std::string_view bytes) {
  if (!held_.empty()) return TryWrite::kWouldBlock;
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd_.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      return std::unexpected(last_error());
    }
    done += static_cast<std::size_t>(n);
  }
  if (done == bytes.size()) return TryWrite::kWritten;
  if (done == 0) return TryWrite::kWouldBlock;
  held_.assign(bytes.substr(done));
  return TryWrite::kHeld;
}

std::expected<bool, std::error_code> PtyWriter::write_held_until(
    std::chrono::steady_clock::time_point deadline) {
  using Clock = std::chrono::steady_clock;
  std::size_t done = 0;
  while (done < held_.size()) {
    ssize_t n = ::write(fd_.get(), held_.data() + done, held_.size() - done);
    if (n >= 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      held_.clear();  // lost, as a failed write_all loses its bytes
      return std::unexpected(last_error());
    }
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    if (std::error_code ec = wait_ready(fd_.get(), POLLOUT, static_cast<int>(left))) {
      held_.erase(0, done);
      return std::unexpected(ec);
    }
  }
  held_.erase(0, done);
  return held_.empty();
}

void LockedWriter::take_owed_locked() {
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
  if (writer.holds_bytes()) (void)writer.write_all("");
  return writer.flush();
}

std::expected<std::size_t, std::error_code> PtyReader::read(char* buf, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(fd_.get(), buf, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (std::error_code ec = wait_ready(fd_.get(), POLLIN)) return std::unexpected(ec);
      continue;
    }
    // The master reports EIO once no process holds the slave side open any
    // more: that is the end of the output, not a failure.
    if (errno == EIO) return 0;
    return std::unexpected(last_error());
  }
}

PtySurface::PtySurface(std::optional<std::uint32_t> pid, std::shared_ptr<LockedWriter> writer,
                       platform::OwnedFd master, std::shared_ptr<platform::PtyChild> child,
                       PtyReader reader)
    : pid_(pid),
      writer_(std::move(writer)),
      master_(std::move(master)),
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
  if (std::error_code ec = platform::set_pty_size(master_.get(), size.rows, size.cols)) {
    return std::unexpected(PtyError::io(ec));
  }
  return {};
}

std::expected<PtyReader, PtyError> PtySurface::take_reader() {
  std::lock_guard lock(reader_mu_);
  if (!reader_) return std::unexpected(PtyError::reader_taken());
  PtyReader reader = std::move(*reader_);
  reader_.reset();
  return reader;
}

void PtySurface::kill() {
  std::lock_guard lock(killer_mu_);
  killer_->kill_group();
}

std::expected<ExitStatus, PtyError> PtySurface::wait() {
  std::lock_guard lock(child_mu_);
  auto status = child_->wait();
  if (!status) return std::unexpected(PtyError::io(status.error()));
  ExitStatus out;
  out.code = platform::exit_code_from_wait_status(*status);
  if (WIFSIGNALED(*status)) out.signal = WTERMSIG(*status);
  return out;
}

std::expected<std::unique_ptr<PtySurface>, PtyError> spawn_on_pty(PtyCommand command, SurfaceSize size) {
  auto pair = platform::open_pty(size.rows, size.cols);
  if (!pair) return std::unexpected(PtyError::open(pair.error()));

  platform::PtyProgram program{std::move(command.program), std::move(command.args),
                               std::move(command.cwd), std::move(command.env)};
  auto pid = platform::spawn_on_pty_slave(pair->slave.get(), program);
  if (!pid) return std::unexpected(PtyError::spawn(pid.error()));
  // From here on the child is owned: any early return kills and reaps it.
  auto child = std::make_shared<platform::PtyChild>(*pid);

  // Only the child holds the slave now; when it (and whatever it starts)
  // has closed it, the master reads end of output.
  pair->slave.reset();

  // Non-blocking, so that a write can refuse to wait (try_write); the
  // reader and the writer wait in poll instead. The flag belongs to the open
  // terminal, so it covers the copies made below.
  if (int flags = ::fcntl(pair->master.get(), F_GETFL);
      flags < 0 || ::fcntl(pair->master.get(), F_SETFL, flags | O_NONBLOCK) < 0) {
    return std::unexpected(PtyError::io(last_error()));
  }
  auto reader_fd = dup_fd(pair->master.get());
  if (!reader_fd) return std::unexpected(PtyError::io(reader_fd.error()));
  auto writer_fd = dup_fd(pair->master.get());
  if (!writer_fd) return std::unexpected(PtyError::io(writer_fd.error()));

  auto writer = std::make_shared<LockedWriter>(PtyWriter(std::move(*writer_fd)));
  return std::unique_ptr<PtySurface>(new PtySurface(static_cast<std::uint32_t>(*pid), std::move(writer),
                                                    std::move(pair->master), std::move(child),
                                                    PtyReader(std::move(*reader_fd))));
}

}  // namespace qev::term
