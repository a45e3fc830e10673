// Named local stream sockets: an abstract-namespace Unix socket per name
// ("\0qev/" + name). Only peers running under our own user id are let in, on
// both sides: the listener drops other users' connections and a client
// refuses a listener that another user holds, as a pipe's ACL would.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "platform/owned_fd.h"

namespace qev::platform {

// A failed socket operation: `code` is the errno value (EINVAL for a name
// that cannot be used, EACCES for a peer of another user).
struct SocketError {
  int code = 0;
  std::string message;
};

// The longest name that fits an abstract socket address after "\0qev/".
inline constexpr size_t kMaxLocalSocketName = 103;

// A connected, blocking byte stream. One thread may read while others write;
// writes never raise SIGPIPE. Closed when destroyed.
class LocalStream {
 public:
  LocalStream() = default;
  explicit LocalStream(OwnedFd fd);

  // Two connected streams, for tests and in-process pipes.
  static std::expected<std::pair<LocalStream, LocalStream>, SocketError> pair();

  int fd() const { return fd_.get(); }
  bool valid() const { return fd_.valid(); }
  // Hands the descriptor over; the stream is left empty.
  OwnedFd release() { return std::move(fd_); }

  // Reads what is available, at most `buf.size()` bytes; 0 at the end of the
  // stream. Interrupted reads are retried.
  std::expected<size_t, SocketError> read_some(std::span<char> buf) const;
  // Waits at most `timeout` until a read would not block (bytes, the end of
  // the stream or an error are ready); false when the time ran out first.
  std::expected<bool, SocketError> wait_readable(std::chrono::milliseconds timeout) const;
  // Writes some of `bytes`, at least one byte unless `bytes` is empty.
  std::expected<size_t, SocketError> write_some(std::string_view bytes) const;
  // Writes all of `bytes`.
  std::expected<void, SocketError> write_all(std::string_view bytes) const;

  // Writes what fits now without waiting: 0 when nothing fits (or `bytes`
  // is empty).
  std::expected<size_t, SocketError> write_now(std::string_view bytes) const;
  // Writes as much of `bytes` as goes in before `deadline`: all of it, or
  // fewer bytes when the time ran out.
  std::expected<size_t, SocketError> write_until(
      std::string_view bytes, std::chrono::steady_clock::time_point deadline) const;

  // Writes `parts` one after another as one run of bytes, as much of it as
  // goes in before `deadline`: the number of bytes written (all of them, or
  // fewer when the time ran out). Many parts go out in one system call.
  std::expected<size_t, SocketError> write_parts_until(
      std::span<const std::string_view> parts,
      std::chrono::steady_clock::time_point deadline) const;

  // A second handle on the same connection (for a writer owned elsewhere).
  std::expected<LocalStream, SocketError> try_clone() const;

  // Ends both directions: blocked reads on any handle return end of stream
  // and later writes fail, on this stream and the clones made of it; later
  // reads return end of stream too. The descriptor stays open until
  // destruction. The other end sees the end of the stream at once, except
  // on Windows where this is the client's end: there it sees it once the
  // handles are closed.
  void shutdown() const;

  // The user of the process at the other end, in the form current_user()
  // gives (POSIX: the user id; Windows: the SID as a string).
  std::expected<std::string, SocketError> peer_user() const;

  // What a stream and its clones share on Windows (the event shutdown sets,
  // which every wait of theirs also waits on); unused on POSIX.
  struct Shared;

 private:
  LocalStream(OwnedFd fd, std::shared_ptr<Shared> shared);
  OwnedFd fd_;
  std::shared_ptr<Shared> shared_;
};

class LocalListener {
 public:
  // Binds and listens on `name`. Fails when the name is empty, holds a NUL
  // byte, is longer than kMaxLocalSocketName bytes, or is in use.
  static std::expected<LocalListener, SocketError> bind(std::string_view name);

  LocalListener() = default;

  const std::string& name() const { return name_; }

  // Waits for the next connection from a process of our own user id. Peers
  // of other users are closed at once (one line on standard error) and
  // waiting goes on; they never reach the caller and never end the wait.
  std::expected<LocalStream, SocketError> accept() const;

  // Wakes a blocked accept (which then fails) and refuses later ones.
  void shutdown() const;

  // What the Windows listener keeps between accepts (the pipe instance that
  // waits for the next client, the event that ends waiting); unused on POSIX.
  struct State;

 private:
  LocalListener(OwnedFd fd, std::string name) : fd_(std::move(fd)), name_(std::move(name)) {}
  OwnedFd fd_;
  std::string name_;
  std::shared_ptr<State> state_;
};

// Whether a failed accept may succeed when tried again: the process or the
// system ran out of descriptors, buffers or memory for a moment. Any other
// failure means the listener itself is gone (shut down or broken).
bool accept_failure_is_transient(const SocketError& error);

// One attempt to connect to the listener on `name`. A listener held by
// another user id is refused with EACCES.
std::expected<LocalStream, SocketError> local_connect(std::string_view name);

}  // namespace qev::platform
