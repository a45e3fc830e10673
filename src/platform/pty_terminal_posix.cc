// PtyTerminal on POSIX: the steps of pty_posix.cc put together (kept apart
// from the spawn itself).
#include "platform/handle_io.h"
#include "platform/pty.h"

namespace qev::platform {

struct PtyTerminal::Parts {
  OwnedFd master;
  OwnedFd slave;  // until the program is started
  bool started = false;
};

PtyTerminal::PtyTerminal(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}
PtyTerminal::PtyTerminal(PtyTerminal&&) noexcept = default;
PtyTerminal& PtyTerminal::operator=(PtyTerminal&&) noexcept = default;
PtyTerminal::~PtyTerminal() = default;

std::expected<PtyTerminal, std::string> PtyTerminal::open(std::uint16_t rows, std::uint16_t cols) {
  auto pair = open_pty(rows, cols);
  if (!pair) return std::unexpected(pair.error());
  auto parts = std::make_unique<Parts>();
  parts->master = std::move(pair->master);
  parts->slave = std::move(pair->slave);
  return PtyTerminal(std::move(parts));
}

std::expected<std::shared_ptr<PtyChild>, std::string> PtyTerminal::start(const PtyProgram& launch) {
  if (parts_->started) return std::unexpected(std::string("the terminal's program was already started"));
  if (auto bad = unpassable_field(launch)) return std::unexpected(std::move(*bad));
  auto pid = spawn_on_pty_slave(parts_->slave.get(), launch);
  if (!pid) return std::unexpected(pid.error());
  parts_->started = true;
  // Only the child holds the slave now; when it (and whatever it starts)
  // has closed it, the master reads end of output.
  parts_->slave.reset();
  return std::make_shared<PtyChild>(*pid);
}

std::expected<OwnedFd, std::error_code> PtyTerminal::input() const {
  return duplicate_handle(parts_->master.get());
}

std::expected<OwnedFd, std::error_code> PtyTerminal::output() const {
  return duplicate_handle(parts_->master.get());
}

std::error_code PtyTerminal::resize(std::uint16_t rows, std::uint16_t cols) {
  return set_pty_size(parts_->master.get(), rows, cols);
}

void PtyTerminal::close_after_exit() {}

}  // namespace qev::platform
