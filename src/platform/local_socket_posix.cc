/*
 * Carries the streams and the listener on abstract Unix sockets. A name goes through address_of
 * before a socket is made, and both accept and local_connect compare the user id the kernel holds
 * for the peer with our effective one before they hand out a stream; pair() needs no such check,
 * as both ends are ours. Descriptors stay blocking: read_some and write_some wait inside the
 * system call, while the writes with a deadline send without blocking and wait in wait_writable
 * once nothing fits.
 */
#include "platform/local_socket.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "platform/log.h"

namespace qev::platform {
namespace {

// These 4 bytes and the leading NUL take 5 of the 108 bytes in sun_path, which leaves the 103 of
// kMaxLocalSocketName. A longer prefix needs a smaller limit, or the copy in address_of runs past
// the array.
constexpr std::string_view kPrefix = "qev/";

SocketError os_error(int code, std::string_view what) {
  return SocketError{code, fmt::format("{}: {}", what, std::strerror(code))};
}

// The abstract address for `name`, or why the name cannot be used.
std::expected<std::pair<sockaddr_un, socklen_t>, SocketError> address_of(std::string_view name) {
  if (name.empty()) return std::unexpected(SocketError{EINVAL, "local socket name is empty"});
  if (name.find('\0') != std::string_view::npos) {
    return std::unexpected(SocketError{EINVAL, "local socket name contains a NUL byte"});
  }
  if (name.size() > kMaxLocalSocketName) {
    return std::unexpected(SocketError{
        EINVAL, fmt::format("local socket name too long: {} bytes (at most {})", name.size(),
                            kMaxLocalSocketName)});
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Abstract namespace: a leading NUL, then the bytes; no terminator.
  char* p = addr.sun_path + 1;
  std::memcpy(p, kPrefix.data(), kPrefix.size());
  std::memcpy(p + kPrefix.size(), name.data(), name.size());
  // The length is part of an abstract address: every byte it covers belongs to the name, zeros
  // too. Passing sizeof addr would name a different socket. For "abc" it is the offset of sun_path
  // plus 1 + 4 + 3.
  auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + kPrefix.size() +
                                    name.size());
  return std::pair{addr, len};
}

// The kernel records these credentials when the connection is made (for a client's view of the
// listener, when it called listen), so the peer cannot choose them by what it sends.
std::expected<uid_t, SocketError> peer_uid_of(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return std::unexpected(os_error(errno, "SO_PEERCRED"));
  }
  return cred.uid;
}

}  // namespace

std::expected<std::pair<LocalStream, LocalStream>, SocketError> LocalStream::pair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    return std::unexpected(os_error(errno, "socketpair"));
  }
  return std::pair{LocalStream(OwnedFd(fds[0])), LocalStream(OwnedFd(fds[1]))};
}

std::expected<size_t, SocketError> LocalStream::read_some(std::span<char> buf) const {
  for (;;) {
    ssize_t n = ::recv(fd_.get(), buf.data(), buf.size(), 0);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return std::unexpected(os_error(errno, "read from local socket"));
  }
}

std::expected<bool, SocketError> LocalStream::wait_readable(
    std::chrono::milliseconds timeout) const {
  using Clock = std::chrono::steady_clock;
  // A negative timeout counts as zero, which still polls once. The deadline is fixed here so that
  // signals and repeated polls do not lengthen the wait: 150 seconds become polls of 60, 60 and
  // 30.
  const auto deadline = Clock::now() + std::max(timeout, std::chrono::milliseconds(0));
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    int ms = static_cast<int>(std::clamp<int64_t>(left.count(), 0, 60'000));
    pollfd p{fd_.get(), POLLIN, 0};
    int rc = ::poll(&p, 1, ms);
    // A hangup or an error also makes poll return a positive count, so the caller's next read
    // reports it.
    if (rc > 0) return true;
    if (rc == 0) {
      if (Clock::now() >= deadline) return false;
      continue;  // a wait longer than one poll allows
    }
    if (errno != EINTR) return std::unexpected(os_error(errno, "wait for local socket"));
  }
}

std::expected<size_t, SocketError> LocalStream::write_some(std::string_view bytes) const {
  for (;;) {
    ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return std::unexpected(os_error(errno, "write to local socket"));
  }
}

std::expected<void, SocketError> LocalStream::write_all(std::string_view bytes) const {
  while (!bytes.empty()) {
    auto n = write_some(bytes);
    if (!n) return std::unexpected(std::move(n.error()));
    // Without this test a send that took nothing would repeat for ever.
    if (*n == 0) return std::unexpected(SocketError{EPIPE, "write to local socket: wrote nothing"});
    bytes.remove_prefix(*n);
  }
  return {};
}

std::expected<LocalStream, SocketError> LocalStream::try_clone() const {
  // The copy refers to the same socket, so a shutdown through either descriptor ends the
  // connection for both.
  int fd = ::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(os_error(errno, "duplicate local socket"));
  return LocalStream(OwnedFd(fd));
}

// A socket's shutdown is the connection's own: shared_ stays empty.
LocalStream::LocalStream(OwnedFd fd) : fd_(std::move(fd)) {}

// Shuts the connection down without closing the descriptor: a thread blocked on it wakes up, and
// its number cannot be reused under that thread.
void LocalStream::shutdown() const { ::shutdown(fd_.get(), SHUT_RDWR); }

std::expected<std::string, SocketError> LocalStream::peer_user() const {
  auto uid = peer_uid_of(fd_.get());
  if (!uid) return std::unexpected(std::move(uid.error()));
  return std::to_string(*uid);
}

std::expected<size_t, SocketError> LocalStream::write_now(std::string_view bytes) const {
  if (bytes.empty()) return 0;
  for (;;) {
    // MSG_DONTWAIT holds for this one call. O_NONBLOCK on the descriptor would also change its
    // clones, whose blocking reads would then fail with EAGAIN.
    ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return std::unexpected(os_error(errno, "write to local socket"));
  }
}

namespace {

// Waits, at most until `deadline`, for room to write on `fd`: false when
// the time ran out first (or a signal cut the wait short: the caller
// tries its write again).
std::expected<bool, SocketError> wait_writable(int fd, std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  pollfd p{fd, POLLOUT, 0};
  // The cast above rounds down, so one millisecond is added: with 2.7 ms left poll gets 3, not 2.
  // The cap keeps the value within an int; a poll that ends at the cap gives true, and the caller
  // simply tries again.
  int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30)));
  if (r < 0 && errno != EINTR) return std::unexpected(os_error(errno, "poll local socket"));
  if (r > 0 && (p.revents & (POLLERR | POLLNVAL))) {
    return std::unexpected(SocketError{EPIPE, "local socket failed while waiting to write"});
  }
  return true;
}

}  // namespace

std::expected<size_t, SocketError> LocalStream::write_until(
    std::string_view bytes, std::chrono::steady_clock::time_point deadline) const {
  size_t done = 0;
  while (done < bytes.size()) {
    // The write comes before the look at the clock, so even a deadline already past sends what
    // fits now.
    auto n = write_now(bytes.substr(done));
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n > 0) {
      done += *n;
      continue;
    }
    auto room = wait_writable(fd_.get(), deadline);
    if (!room) return std::unexpected(std::move(room.error()));
    if (!*room) break;
  }
  return done;
}

std::expected<size_t, SocketError> LocalStream::write_parts_until(
    std::span<const std::string_view> parts, std::chrono::steady_clock::time_point deadline) const {
  // sendmsg refuses more than IOV_MAX entries. With 3000 parts a call describes at most 1024, and
  // later rounds take up the rest.
  constexpr size_t kMaxIov = IOV_MAX < 1024 ? IOV_MAX : 1024;
  // A few parts (the common case) are described on the stack; more get a
  // buffer of their own. A whole kMaxIov array on the stack would leave
  // every thread that ever wrote here with 16 KiB more of resident stack,
  // an idle one too.
  constexpr size_t kStackIov = 32;
  iovec stack_iov[kStackIov];
  std::unique_ptr<iovec[]> heap_iov;
  iovec* iov = stack_iov;
  size_t max_iov = kStackIov;
  if (parts.size() > kStackIov) {
    max_iov = std::min(parts.size(), kMaxIov);
    heap_iov = std::make_unique_for_overwrite<iovec[]>(max_iov);
    iov = heap_iov.get();
  }
  size_t done = 0;
  size_t index = 0;   // the first part not wholly written
  size_t offset = 0;  // bytes of it written
  for (;;) {
    // Steps over finished parts and empty ones, whose size equals the offset of 0. After it,
    // parts[index] has bytes left, so each sendmsg has something to send.
    while (index < parts.size() && offset == parts[index].size()) {
      ++index;
      offset = 0;
    }
    if (index == parts.size()) break;
    size_t n = 0;
    for (size_t i = index; i < parts.size() && n < max_iov; ++i) {
      std::string_view part = i == index ? parts[i].substr(offset) : parts[i];
      if (part.empty()) continue;
      iov[n++] = iovec{const_cast<char*>(part.data()), part.size()};
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = n;
    ssize_t sent = ::sendmsg(fd_.get(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        return std::unexpected(os_error(errno, "write to local socket"));
      }
      auto room = wait_writable(fd_.get(), deadline);
      if (!room) return std::unexpected(std::move(room.error()));
      if (!*room) break;
      continue;
    }
    done += static_cast<size_t>(sent);
    // Moves index and offset past what was sent. With parts of 5, 0 and 7 bytes and 8 sent, the
    // first takes 5, the empty one nothing, and the last leaves offset at 3 for the next round.
    for (auto k = static_cast<size_t>(sent); k > 0;) {
      size_t rest = parts[index].size() - offset;
      if (k < rest) {
        offset += k;
        break;
      }
      k -= rest;
      ++index;
      offset = 0;
    }
  }
  return done;
}

std::expected<LocalListener, SocketError> LocalListener::bind(std::string_view name) {
  auto addr = address_of(name);
  if (!addr) return std::unexpected(std::move(addr.error()));
  OwnedFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(os_error(errno, "create local socket"));
  // An abstract name has no file to unlink: it is free again once the last descriptor of the
  // socket is closed.
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr->first), addr->second) != 0) {
    return std::unexpected(os_error(errno, fmt::format("bind local socket {}", name)));
  }
  if (::listen(fd.get(), SOMAXCONN) != 0) {
    return std::unexpected(os_error(errno, fmt::format("listen on local socket {}", name)));
  }
  return LocalListener(std::move(fd), std::string(name));
}

std::expected<LocalStream, SocketError> LocalListener::accept() const {
  for (;;) {
    OwnedFd conn(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) {
      int e = errno;
      // A signal, or a client that gave up while still queued, says nothing about the listener, so
      // waiting goes on.
      if (e == EINTR || e == ECONNABORTED) continue;
      return std::unexpected(os_error(e, fmt::format("accept on local socket {}", name_)));
    }
    auto uid = peer_uid_of(conn.get());
    // A peer whose user id cannot be read is refused like a stranger. Its connection closes as
    // conn goes out of scope, before the next accept.
    if (uid && *uid == ::geteuid()) return LocalStream(std::move(conn));
    // Another user's process: anyone who reaches us could run programs as us.
    event_line(fmt::format("LOCAL_SOCKET_REFUSED: {}: {}\n", name_,
                           uid ? fmt::format("peer uid {} is not ours", *uid) : uid.error().message));
  }
}

// On Linux this makes a blocked accept fail with EINVAL, which accept_failure_is_transient does
// not count as worth a retry.
void LocalListener::shutdown() const { ::shutdown(fd_.get(), SHUT_RDWR); }

std::expected<LocalStream, SocketError> local_connect(std::string_view name) {
  auto addr = address_of(name);
  if (!addr) return std::unexpected(std::move(addr.error()));
  OwnedFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(os_error(errno, "create local socket"));
  // One attempt; the caller decides whether to try again.
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr->first), addr->second) != 0)
    return std::unexpected(os_error(errno, fmt::format("connect to local socket {}", name)));
  // The check comes before the stream is returned, so no byte of ours reaches a listener of
  // another user.
  auto uid = peer_uid_of(fd.get());
  if (!uid) return std::unexpected(std::move(uid.error()));
  if (*uid != ::geteuid()) {
    return std::unexpected(SocketError{
        EACCES, fmt::format("connect to local socket {}: listener runs as uid {}, not ours ({})",
                            name, *uid, ::geteuid())});
  }
  return LocalStream(std::move(fd));
}

}  // namespace qev::platform
