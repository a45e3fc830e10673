// Named pipes: the listener and the streams of local_socket.h on Windows.
// Every handle is overlapped, on both ends: Windows serialises the I/O of a
// synchronous handle, so a thread blocked reading would hold up another's
// write on the same connection. Each operation waits on its own event.
#include "platform/local_socket.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "platform/log.h"
#include "platform/process.h"
#include "platform/win_util.h"
// After windows.h, which it needs.
#include <sddl.h>

namespace qev::platform {

struct LocalStream::Shared {
  OwnedFd stopped;  // manual-reset event: set by shutdown
};

struct LocalListener::State {
  std::mutex mu;       // guards pending
  OwnedFd pending;     // the instance the next client connects to
  OwnedFd stop;        // manual-reset event: set by shutdown
  std::wstring path;
};

namespace {

constexpr DWORD kSocketPipeBuffer = 64 * 1024;
constexpr DWORD kBusyWaitMs = 5000;
// The smallest write write_now tries when a larger one does not fit.
constexpr DWORD kSmallestPiece = 512;

int errno_of(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND: return ECONNREFUSED;
    case ERROR_ACCESS_DENIED: return EACCES;
    case ERROR_PIPE_BUSY: return EAGAIN;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
    case ERROR_PIPE_NOT_CONNECTED: return EPIPE;
    case ERROR_OPERATION_ABORTED: return ECANCELED;
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME: return EINVAL;
    case ERROR_NO_SYSTEM_RESOURCES:
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: return ENOMEM;
    case ERROR_TOO_MANY_OPEN_FILES: return EMFILE;
    default: return EIO;
  }
}

SocketError os_error(DWORD code, std::string_view what) {
  return SocketError{errno_of(code), fmt::format("{}: {}", what, win::error_code(code).message())};
}

std::expected<std::wstring, SocketError> path_of(std::string_view name) {
  if (name.empty()) return std::unexpected(SocketError{EINVAL, "local socket name is empty"});
  if (name.find('\0') != std::string_view::npos) {
    return std::unexpected(SocketError{EINVAL, "local socket name contains a NUL byte"});
  }
  if (name.size() > kMaxLocalSocketName) {
    return std::unexpected(SocketError{
        EINVAL, fmt::format("local socket name too long: {} bytes (at most {})", name.size(),
                            kMaxLocalSocketName)});
  }
  return L"\\\\.\\pipe\\" + win::widen(name);
}

// One overlapped read or write, waited for without limit, or until
// `timeout_ms`, after which it is cancelled (the bytes moved so far count).
struct IoResult {
  DWORD bytes = 0;
  DWORD error = 0;  // 0: success
};
bool is_set(HANDLE event) {
  return event != nullptr && ::WaitForSingleObject(event, 0) == WAIT_OBJECT_0;
}

// One read or write that waits at most `timeout_ms` (then it is cancelled:
// ERROR_OPERATION_ABORTED unless it got somewhere) and ends once `stopped`
// (the stream's shutdown event, or nullptr) is set, before or while it runs:
// then ERROR_BROKEN_PIPE, unless bytes went through. Cancelling alone would
// not do: an operation started just after the cancel would wait for good.
IoResult overlapped_io(HANDLE h, bool write, void* buf, DWORD len, DWORD timeout_ms = INFINITE,
                       HANDLE stopped = nullptr) {
  if (is_set(stopped)) return {0, ERROR_BROKEN_PIPE};
  OVERLAPPED ov{};
  ov.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (ov.hEvent == nullptr) return {0, ::GetLastError()};
  BOOL started = write ? ::WriteFile(h, buf, len, nullptr, &ov) : ::ReadFile(h, buf, len, nullptr, &ov);
  if (!started && ::GetLastError() != ERROR_IO_PENDING) {
    DWORD err = ::GetLastError();
    ::CloseHandle(ov.hEvent);
    return {0, err};
  }
  bool stop = false;
  if (!started) {
    HANDLE waits[2] = {ov.hEvent, stopped};
    DWORD woke = ::WaitForMultipleObjects(stopped != nullptr ? 2 : 1, waits, FALSE, timeout_ms);
    if (woke != WAIT_OBJECT_0) ::CancelIoEx(h, &ov);
    stop = woke == WAIT_OBJECT_0 + 1;
  }
  IoResult r;
  if (!::GetOverlappedResult(h, &ov, &r.bytes, TRUE)) r.error = ::GetLastError();
  ::CloseHandle(ov.hEvent);
  if (stop && r.bytes == 0) r.error = ERROR_BROKEN_PIPE;
  return r;
}

// The SID of the process `pid` runs as, in current_user()'s form.
std::optional<std::string> user_of_process(ULONG pid) {
  HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return std::nullopt;
  HANDLE token = nullptr;
  std::optional<std::string> out;
  if (::OpenProcessToken(process, TOKEN_QUERY, &token)) {
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::string buf(size, '\0');
    if (size > 0 && ::GetTokenInformation(token, TokenUser, buf.data(), size, &size)) {
      wchar_t* text = nullptr;
      if (::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text)) {
        out = win::narrow(text);
        ::LocalFree(text);
      }
    }
    ::CloseHandle(token);
  }
  ::CloseHandle(process);
  return out;
}

bool is_server_end(HANDLE h) {
  DWORD flags = 0;
  return ::GetNamedPipeInfo(h, &flags, nullptr, nullptr, nullptr) && (flags & PIPE_SERVER_END);
}

std::expected<std::string, SocketError> peer_user_of(HANDLE h) {
  ULONG pid = 0;
  BOOL ok = is_server_end(h) ? ::GetNamedPipeClientProcessId(h, &pid)
                             : ::GetNamedPipeServerProcessId(h, &pid);
  if (!ok) return std::unexpected(os_error(::GetLastError(), "peer process of the pipe"));
  auto user = user_of_process(pid);
  if (!user) return std::unexpected(os_error(::GetLastError(), "user of the pipe's peer"));
  return *user;
}

std::expected<OwnedFd, SocketError> new_instance(const std::wstring& path, bool first) {
  DWORD open_mode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
  HANDLE h = ::CreateNamedPipeW(path.c_str(), open_mode,
                                PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT |
                                    PIPE_REJECT_REMOTE_CLIENTS,
                                PIPE_UNLIMITED_INSTANCES, kSocketPipeBuffer, kSocketPipeBuffer, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD err = ::GetLastError();
    SocketError e = os_error(err, "create named pipe");
    // A second first instance is refused with access denied: the name is
    // held by another listener.
    if (first && (err == ERROR_ACCESS_DENIED || err == ERROR_PIPE_BUSY)) e.code = EADDRINUSE;
    return std::unexpected(std::move(e));
  }
  OwnedFd instance(win::fd_of(h));
  // Not every implementation refuses a second first instance (wine makes
  // one): a first instance that finds others beside it is given up too.
  DWORD instances = 0;
  if (first && ::GetNamedPipeHandleStateW(h, nullptr, &instances, nullptr, nullptr, nullptr, 0) &&
      instances > 1) {
    return std::unexpected(SocketError{EADDRINUSE, "create named pipe: the name is in use"});
  }
  return instance;
}

// Waits until a client has connected to `instance`, or `stop` is set.
std::expected<void, SocketError> wait_connect(HANDLE instance, HANDLE stop) {
  OVERLAPPED ov{};
  ov.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (ov.hEvent == nullptr) return std::unexpected(os_error(::GetLastError(), "create event"));
  std::expected<void, SocketError> result;
  if (!::ConnectNamedPipe(instance, &ov)) {
    DWORD err = ::GetLastError();
    if (err == ERROR_IO_PENDING) {
      HANDLE both[2] = {ov.hEvent, stop};
      DWORD w = stop ? ::WaitForMultipleObjects(2, both, FALSE, INFINITE)
                     : ::WaitForSingleObject(ov.hEvent, INFINITE);
      if (w != WAIT_OBJECT_0) ::CancelIoEx(instance, &ov);
      DWORD n = 0;
      if (!::GetOverlappedResult(instance, &ov, &n, TRUE)) {
        result = std::unexpected(os_error(::GetLastError(), "accept on named pipe"));
      }
    } else if (err != ERROR_PIPE_CONNECTED) {
      result = std::unexpected(os_error(err, "accept on named pipe"));
    }
  }
  ::CloseHandle(ov.hEvent);
  return result;
}

std::expected<OwnedFd, SocketError> open_client(const std::wstring& path, std::string_view name) {
  auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyWaitMs);
  for (;;) {
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
                             nullptr);
    if (h != INVALID_HANDLE_VALUE) return OwnedFd(win::fd_of(h));
    DWORD err = ::GetLastError();
    // Every instance is taken until the listener makes the next one: the
    // pipe's counterpart of a listen backlog.
    if (err != ERROR_PIPE_BUSY || std::chrono::steady_clock::now() >= give_up ||
        !::WaitNamedPipeW(path.c_str(), kBusyWaitMs)) {
      return std::unexpected(os_error(err, fmt::format("connect to local socket {}", name)));
    }
  }
}

}  // namespace

LocalStream::LocalStream(OwnedFd fd) : fd_(std::move(fd)) {
  if (!fd_.valid()) return;
  shared_ = std::make_shared<Shared>();
  // Without the event (the system is out of handles) shutdown still
  // cancels what runs and disconnects a server end.
  if (HANDLE e = ::CreateEventW(nullptr, TRUE, FALSE, nullptr); e != nullptr) {
    shared_->stopped = OwnedFd(win::fd_of(e));
  }
}

LocalStream::LocalStream(OwnedFd fd, std::shared_ptr<Shared> shared)
    : fd_(std::move(fd)), shared_(std::move(shared)) {}

namespace {

HANDLE stopped_event(const std::shared_ptr<LocalStream::Shared>& shared) {
  return shared && shared->stopped.valid() ? win::handle_of(shared->stopped.get()) : nullptr;
}

}  // namespace

std::expected<std::pair<LocalStream, LocalStream>, SocketError> LocalStream::pair() {
  static std::atomic<uint32_t> counter{0};
  std::wstring path = L"\\\\.\\pipe\\qev-pair-" + std::to_wstring(current_process_id()) + L"-" +
                      std::to_wstring(counter.fetch_add(1));
  auto server = new_instance(path, true);
  if (!server) return std::unexpected(std::move(server.error()));
  auto client = open_client(path, "pair");
  if (!client) return std::unexpected(std::move(client.error()));
  if (auto ok = wait_connect(win::handle_of(server->get()), nullptr); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return std::pair{LocalStream(std::move(*server)), LocalStream(std::move(*client))};
}

std::expected<size_t, SocketError> LocalStream::read_some(std::span<char> buf) const {
  if (buf.empty()) return 0;
  DWORD len = static_cast<DWORD>(std::min<size_t>(buf.size(), 1u << 30));
  IoResult r = overlapped_io(win::handle_of(fd_.get()), false, buf.data(), len, INFINITE,
                             stopped_event(shared_));
  if (r.error == 0) return r.bytes;
  // The other end closed, or this end was shut down: the end of the stream.
  if (r.error == ERROR_BROKEN_PIPE || r.error == ERROR_PIPE_NOT_CONNECTED ||
      r.error == ERROR_OPERATION_ABORTED) {
    return 0;
  }
  return std::unexpected(os_error(r.error, "read from local socket"));
}

std::expected<bool, SocketError> LocalStream::wait_readable(std::chrono::milliseconds timeout) const {
  HANDLE h = win::handle_of(fd_.get());
  // What read_some takes for the end of the stream is ready at once.
  auto ended = [](DWORD err) {
    return err == ERROR_BROKEN_PIPE || err == ERROR_PIPE_NOT_CONNECTED ||
           err == ERROR_OPERATION_ABORTED;
  };
  HANDLE stopped = stopped_event(shared_);
  if (is_set(stopped)) return true;
  DWORD avail = 0;
  if (!::PeekNamedPipe(h, nullptr, 0, nullptr, &avail, nullptr)) {
    DWORD err = ::GetLastError();
    if (ended(err)) return true;
    return std::unexpected(os_error(err, "wait on local socket"));
  }
  if (avail > 0) return true;
  // A read of no bytes completes when bytes arrive or the other end goes,
  // and takes nothing from the pipe.
  OVERLAPPED ov{};
  ov.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (ov.hEvent == nullptr) return std::unexpected(os_error(::GetLastError(), "create event"));
  char unused = 0;
  bool timed_out = false;
  DWORD err = 0;
  if (!::ReadFile(h, &unused, 0, nullptr, &ov)) {
    err = ::GetLastError();
    if (err == ERROR_IO_PENDING) {
      err = 0;
      DWORD ms = static_cast<DWORD>(std::clamp<long long>(timeout.count(), 0, INFINITE - 1));
      HANDLE waits[2] = {ov.hEvent, stopped};
      DWORD woke = ::WaitForMultipleObjects(stopped != nullptr ? 2 : 1, waits, FALSE, ms);
      if (woke == WAIT_TIMEOUT) {
        ::CancelIoEx(h, &ov);
        timed_out = true;
      } else if (woke != WAIT_OBJECT_0) {
        ::CancelIoEx(h, &ov);  // shut down: a read returns the end now
      }
      DWORD n = 0;
      if (!::GetOverlappedResult(h, &ov, &n, TRUE)) err = ::GetLastError();
      // Bytes that came just as the wait was given up are ready after all.
      if (timed_out && err == 0) timed_out = false;
    }
  }
  ::CloseHandle(ov.hEvent);
  if (timed_out) return false;
  if (err == 0 || ended(err)) return true;
  return std::unexpected(os_error(err, "wait on local socket"));
}

std::expected<size_t, SocketError> LocalStream::write_some(std::string_view bytes) const {
  return write_until(bytes.substr(0, std::min<size_t>(bytes.size(), 1u << 30)),
                     std::chrono::steady_clock::time_point::max());
}

std::expected<void, SocketError> LocalStream::write_all(std::string_view bytes) const {
  while (!bytes.empty()) {
    auto n = write_some(bytes);
    if (!n) return std::unexpected(std::move(n.error()));
    bytes.remove_prefix(*n);
  }
  return {};
}

std::expected<size_t, SocketError> LocalStream::write_now(std::string_view bytes) const {
  if (bytes.empty()) return 0;
  // A write that does not complete at once is cancelled; what went in
  // counts. A write larger than the pipe's buffer may never complete at once
  // (wine completes a write only when all of it fits), so at most a
  // buffer's worth is tried, then smaller pieces, before nothing fits.
  DWORD piece = static_cast<DWORD>(std::min<size_t>(bytes.size(), kSocketPipeBuffer));
  for (;;) {
    IoResult r = overlapped_io(win::handle_of(fd_.get()), true, const_cast<char*>(bytes.data()),
                               piece, 0, stopped_event(shared_));
    if (r.error != 0 && r.error != ERROR_OPERATION_ABORTED) {
      return std::unexpected(os_error(r.error, "write to local socket"));
    }
    if (r.bytes > 0 || piece <= kSmallestPiece) return r.bytes;
    piece /= 2;
  }
}

std::expected<size_t, SocketError> LocalStream::write_until(
    std::string_view bytes, std::chrono::steady_clock::time_point deadline) const {
  using Clock = std::chrono::steady_clock;
  size_t done = 0;
  while (done < bytes.size()) {
    DWORD timeout = INFINITE;
    if (deadline != Clock::time_point::max()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) break;
      timeout = static_cast<DWORD>(std::min<long long>(left.count(), INFINITE - 1));
    }
    DWORD len = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 30));
    IoResult r = overlapped_io(win::handle_of(fd_.get()), true,
                               const_cast<char*>(bytes.data() + done), len, timeout,
                               stopped_event(shared_));
    done += r.bytes;
    if (r.error == ERROR_OPERATION_ABORTED) break;
    if (r.error != 0) return std::unexpected(os_error(r.error, "write to local socket"));
  }
  return done;
}

std::expected<size_t, SocketError> LocalStream::write_parts_until(
    std::span<const std::string_view> parts, std::chrono::steady_clock::time_point deadline) const {
  size_t done = 0;
  for (std::string_view part : parts) {
    auto n = write_until(part, deadline);
    if (!n) return std::unexpected(std::move(n.error()));
    done += *n;
    if (*n < part.size()) break;
  }
  return done;
}

std::expected<LocalStream, SocketError> LocalStream::try_clone() const {
  HANDLE copy = nullptr;
  HANDLE self = ::GetCurrentProcess();
  if (!::DuplicateHandle(self, win::handle_of(fd_.get()), self, &copy, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
    return std::unexpected(os_error(::GetLastError(), "duplicate local socket"));
  }
  return LocalStream(OwnedFd(win::fd_of(copy)), shared_);
}

void LocalStream::shutdown() const {
  HANDLE h = win::handle_of(fd_.get());
  // The event ends every wait of ours and refuses later operations, on
  // clones too; the server end can also drop the connection, which ends
  // the client's reads and fails both sides' later writes. Cancelling
  // wakes what runs without waiting on the event.
  if (HANDLE stopped = stopped_event(shared_)) ::SetEvent(stopped);
  ::DisconnectNamedPipe(h);
  ::CancelIoEx(h, nullptr);
}

std::expected<std::string, SocketError> LocalStream::peer_user() const {
  return peer_user_of(win::handle_of(fd_.get()));
}

std::expected<LocalListener, SocketError> LocalListener::bind(std::string_view name) {
  auto path = path_of(name);
  if (!path) return std::unexpected(std::move(path.error()));
  auto first = new_instance(*path, true);
  if (!first) {
    first.error().message = fmt::format("bind local socket {}: {}", name, first.error().message);
    return std::unexpected(std::move(first.error()));
  }
  HANDLE stop = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (stop == nullptr) return std::unexpected(os_error(::GetLastError(), "create event"));
  LocalListener listener(OwnedFd{}, std::string(name));
  listener.state_ = std::make_shared<State>();
  listener.state_->pending = std::move(*first);
  listener.state_->stop = OwnedFd(win::fd_of(stop));
  listener.state_->path = std::move(*path);
  return listener;
}

std::expected<LocalStream, SocketError> LocalListener::accept() const {
  if (!state_) return std::unexpected(SocketError{EINVAL, "accept on a listener that is not bound"});
  HANDLE stop = win::handle_of(state_->stop.get());
  for (;;) {
    if (::WaitForSingleObject(stop, 0) == WAIT_OBJECT_0) {
      return std::unexpected(SocketError{ECANCELED, fmt::format("local socket {} shut down", name_)});
    }
    OwnedFd conn;
    {
      std::lock_guard lock(state_->mu);
      HANDLE pending = win::handle_of(state_->pending.get());
      if (auto ok = wait_connect(pending, stop); !ok) {
        // A client that came and went before we took it (ERROR_NO_DATA):
        // the instance is free again for the next one.
        if (ok.error().code == EPIPE && ::DisconnectNamedPipe(pending)) continue;
        ok.error().message = fmt::format("local socket {}: {}", name_, ok.error().message);
        return std::unexpected(std::move(ok.error()));
      }
      auto next = new_instance(state_->path, false);
      if (!next) return std::unexpected(std::move(next.error()));
      conn = std::exchange(state_->pending, std::move(*next));
    }
    auto peer = peer_user_of(win::handle_of(conn.get()));
    if (peer && *peer == current_user()) return LocalStream(std::move(conn));
    // Another user's process: anyone who reaches us could run programs as us.
    event_line(fmt::format("LOCAL_SOCKET_REFUSED: {}: {}\n", name_,
                           peer ? fmt::format("peer user {} is not ours", *peer) : peer.error().message));
  }
}

void LocalListener::shutdown() const {
  if (state_) ::SetEvent(win::handle_of(state_->stop.get()));
}

std::expected<LocalStream, SocketError> local_connect(std::string_view name) {
  auto path = path_of(name);
  if (!path) return std::unexpected(std::move(path.error()));
  auto fd = open_client(*path, name);
  if (!fd) return std::unexpected(std::move(fd.error()));
  auto peer = peer_user_of(win::handle_of(fd->get()));
  if (!peer) return std::unexpected(std::move(peer.error()));
  if (*peer != current_user()) {
    return std::unexpected(SocketError{
        EACCES, fmt::format("connect to local socket {}: listener runs as {}, not as us ({})", name,
                            *peer, current_user())});
  }
  return LocalStream(std::move(*fd));
}

}  // namespace qev::platform
