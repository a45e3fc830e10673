// QUIC endpoints named by Ed25519 keys (ngtcp2 + GnuTLS, driven by asio).
//
// One UDP socket per endpoint serves incoming and outgoing connections. TLS
// 1.3 runs with raw public keys (RFC 7250): a dialer refuses a server whose
// key is not the id it dialed; a server requires a client key and reports it
// as the connection's remote id.
//
// Handles: Endpoint is shared (std::shared_ptr); Connection, SendStream and
// RecvStream are handles onto state the endpoint owns. Dropping the last
// handle of a connection closes it (code 0); dropping a SendStream that was
// not finished resets it; dropping a RecvStream before its end asks the peer
// to stop sending. The Runtime must outlive every handle.
//
// Every asynchronous operation supports cancellation, so a time-out around it
// (with_timeout) ends it cleanly.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/endpoint_addr.h"
#include "net/runtime.h"

namespace qev::net {

namespace detail {
struct EndpointCore;
struct ConnCore;
struct ConnHold;
struct StreamCore;
}  // namespace detail

inline constexpr std::size_t kMaxChunk = 65536;

// A failure of a connection or stream operation; `text` is its display form.
struct NetError {
  enum class Kind {
    kClosed,        // the connection is closed (see CloseInfo)
    kReset,         // the peer reset the stream or asked us to stop sending
    kFinishedEarly, // the stream ended before read_exact was satisfied
    kCancelled,     // the wait was cancelled (time-out)
    kState,         // misuse: write after finish, empty handle
    kConnect,       // a dial failed
  };
  Kind kind;
  std::string text;
};

// Why a connection ended.
struct CloseInfo {
  enum class Kind {
    kLocal,           // we closed it
    kApplication,     // the peer closed it with an application code
    kTransport,       // the peer closed it with a transport error
    kTimedOut,        // idle time-out
    kFailed,          // a protocol or handshake failure on our side
    kEndpointClosed,  // the endpoint went away
  };
  Kind kind = Kind::kLocal;
  std::uint64_t code = 0;
  std::string reason;
  std::string text;  // display form
};

struct PathInfo {
  asio::ip::udp::endpoint remote;
  bool closed = false;
};

struct EndpointConfig {
  // ALPNs accepted for incoming connections; none means dial-only.
  std::vector<std::string> alpns;
  std::chrono::milliseconds idle_timeout{30000};
  // Ping after this much quiet so a live peer never idles out; 0 disables.
  std::chrono::milliseconds keep_alive{5000};
  // An incoming connection whose handshake is not complete by then is
  // dropped, so a stranger holds a place in the backlog no longer. A dial
  // gives each of the peer's addresses but the last this long before it
  // tries the next one; the last one has no limit of its own (the caller
  // bounds the dial), and only the idle time-out ends an attempt that hears
  // nothing at all.
  std::chrono::milliseconds handshake_timeout{10000};
  // Incoming connections not yet accepted (handshaking or waiting for
  // accept()); Initial packets beyond this are dropped.
  std::size_t accept_backlog = 64;
};

class SendStream {
 public:
  SendStream() = default;
  SendStream(std::shared_ptr<detail::ConnHold> conn, std::shared_ptr<detail::StreamCore> s);
  SendStream(SendStream&&) noexcept = default;
  SendStream& operator=(SendStream&& o) noexcept;
  ~SendStream();

  std::int64_t id() const;
  // Queues all of `data`; waits while the send buffer is full.
  Task<std::expected<void, NetError>> write_all(std::span<const std::uint8_t> data);
  // Queues all of `data` when the send buffer has room for all of it now
  // (the runtime's threads send it); false, with nothing queued, when write_all would
  // have to wait. Never waits, so any thread may call it. Errors as write_all.
  std::expected<bool, NetError> try_write_all(std::span<const std::uint8_t> data);
  // Ends the sending half once queued data is sent.
  std::expected<void, NetError> finish();
  // Abandons the sending half with an application code.
  void reset(std::uint64_t code);

 private:
  void release();
  std::shared_ptr<detail::ConnHold> conn_;
  std::shared_ptr<detail::StreamCore> s_;
};

class RecvStream {
 public:
  RecvStream() = default;
  RecvStream(std::shared_ptr<detail::ConnHold> conn, std::shared_ptr<detail::StreamCore> s);
  RecvStream(RecvStream&&) noexcept = default;
  RecvStream& operator=(RecvStream&& o) noexcept;
  ~RecvStream();

  std::int64_t id() const;
  // The next chunk of at most `max` bytes (never empty), or nullopt at the
  // end of the stream.
  Task<std::expected<std::optional<std::vector<std::uint8_t>>, NetError>> read_chunk(
      std::size_t max = kMaxChunk);
  // read_chunk into a string of the chunk's own size: the bytes are copied
  // once, straight from the receive buffer.
  Task<std::expected<std::optional<std::string>, NetError>> read_string(std::size_t max = kMaxChunk);
  // Copies the next bytes (at least one) into `out`; nullopt at the end of
  // the stream. Allocates nothing.
  Task<std::expected<std::optional<std::size_t>, NetError>> read_some(std::span<std::uint8_t> out);
  // Fills `out` whole; an end before that is kFinishedEarly.
  Task<std::expected<void, NetError>> read_exact(std::span<std::uint8_t> out);
  // Everything up to the end, refusing more than `limit` bytes.
  Task<std::expected<std::vector<std::uint8_t>, NetError>> read_to_end(std::size_t limit);
  // Asks the peer to stop sending.
  void stop(std::uint64_t code);

 private:
  void release();
  std::shared_ptr<detail::ConnHold> conn_;
  std::shared_ptr<detail::StreamCore> s_;
};

struct BiStream {
  SendStream send;
  RecvStream recv;
};

class Connection {
 public:
  Connection() = default;
  explicit Connection(std::shared_ptr<detail::ConnHold> hold) : hold_(std::move(hold)) {}

  explicit operator bool() const { return hold_ != nullptr; }
  PublicKey remote_id() const;
  std::string alpn() const;
  // The connection's network paths; flagged closed once the connection is.
  std::vector<PathInfo> paths() const;
  bool is_closed() const;

  Task<std::expected<BiStream, NetError>> open_bi();
  Task<std::expected<BiStream, NetError>> accept_bi();
  // Closes at once with an application code and reason; the peer sees both.
  void close(std::uint64_t code, std::string_view reason);
  // Waits until the connection is closed, for any reason.
  Task<CloseInfo> closed();
  // The close reason, once closed.
  std::optional<CloseInfo> close_info() const;

 private:
  std::shared_ptr<detail::ConnHold> hold_;
};

class Endpoint {
 public:
  // Binds a UDP socket at `addr`; the secret is the 32-byte Ed25519 seed that
  // names this endpoint. Errors are the socket's or TLS setup's text.
  static std::expected<std::shared_ptr<Endpoint>, std::string> bind(
      Runtime& rt, std::span<const std::uint8_t, 32> secret, const asio::ip::udp::endpoint& addr,
      EndpointConfig config = {});
  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  const PublicKey& id() const;
  asio::ip::udp::endpoint local_addr() const;

  // Dials `peer` with `alpn`, trying its direct addresses in order (see
  // EndpointConfig::handshake_timeout for how long each is given). The
  // error (kind kConnect) explains why no handshake completed.
  Task<std::expected<Connection, NetError>> connect(EndpointAddr peer, std::string alpn);
  // The next incoming connection whose handshake completed.
  Task<std::expected<Connection, NetError>> accept();
  // Closes every connection (code 0, "endpoint closed") and the socket; the
  // socket itself goes on the runtime, once its pending receive has ended.
  void close();

  explicit Endpoint(std::shared_ptr<detail::EndpointCore> core);

 private:
  std::shared_ptr<detail::EndpointCore> core_;
};

}  // namespace qev::net
