// Inside the QUIC endpoint. One mutex per endpoint guards the endpoint, its
// connections and their streams; every ngtcp2 call is made under it, so the
// ngtcp2 callbacks (quic_callbacks.h) run with it held. ngtcp2's write
// functions are never called from its callbacks: state changes are flushed
// afterwards.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "net/quic.h"
#include "net/tls_identity.h"
#include "net/waiter.h"

namespace qev::net::detail {

inline constexpr std::size_t kCidLen = 16;
// Bytes a stream may hold queued or unacknowledged before writers wait.
inline constexpr std::uint64_t kSendBuffer = 2 * 1024 * 1024;
// Bytes the peer may send on a stream before its reader takes any, and on
// a connection before its readers take any.
inline constexpr std::uint64_t kStreamWindow = 8 * 1024 * 1024;
inline constexpr std::uint64_t kConnWindow = 16 * 1024 * 1024;

ngtcp2_tstamp now_ts();

struct StreamCore {
  std::int64_t id = -1;
  bool local = false;

  // Receiving half: data in order, merged into chunks of up to kMaxChunk.
  std::deque<std::vector<std::uint8_t>> rbuf;
  std::size_t rfront = 0;  // bytes of rbuf.front() already read
  std::size_t rbytes = 0;  // unread bytes
  bool fin_recv = false;
  std::optional<std::uint64_t> reset_code;  // RESET_STREAM from the peer
  bool recv_stopped = false;                // we sent STOP_SENDING

  // Sending half. Offsets count from the start of the stream; ngtcp2 keeps
  // pointers into [acked, sent), so chunks are freed only once acked.
  std::deque<std::vector<std::uint8_t>> sbuf;
  std::uint64_t sbuf_base = 0;  // offset of sbuf.front()
  std::uint64_t sent = 0;
  std::uint64_t end = 0;
  std::uint64_t acked = 0;
  bool fin_wanted = false;
  bool fin_sent = false;
  bool blocked = false;     // stream flow control
  bool send_reset = false;  // we reset it
  // The peer sent STOP_SENDING; ngtcp2 0.12 reports no code for it, only
  // the one the stream later closes with.
  bool stopped = false;
  std::optional<std::uint64_t> stop_code;

  bool closed = false;  // ngtcp2 is done with it
  bool send_handle = false;
  bool recv_handle = false;
  WaitList readers;
  WaitList writers;

  std::string stopped_text() const {
    return stop_code ? "stream stopped by peer (code " + std::to_string(*stop_code) + ")"
                     : std::string("stream stopped by peer");
  }
  bool has_pending() const {
    return !send_reset && !stopped && !closed && !blocked &&
           (sent < end || (fin_wanted && !fin_sent));
  }
};

struct EndpointCore;

struct ConnCore : std::enable_shared_from_this<ConnCore> {
  enum class State { kHandshake, kOpen, kClosing, kDraining, kClosed };

  ConnCore(std::shared_ptr<EndpointCore> ep, bool server, asio::ip::udp::endpoint remote);
  ~ConnCore();

  bool live() const { return state == State::kHandshake || state == State::kOpen; }

  std::shared_ptr<EndpointCore> ep;
  bool server;
  asio::ip::udp::endpoint remote;
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t tls = nullptr;
  ngtcp2_crypto_conn_ref ref{};
  State state = State::kHandshake;
  // The handshake completed: the connection was made, whatever its state
  // by the time a waiting dialer looks.
  bool established = false;
  bool dying = false;

  PublicKey expected_id{};           // dialer: the id we dialed
  std::optional<PublicKey> peer_key; // from the handshake; trusted once it completes
  PublicKey remote_id{};
  std::string alpn;
  std::string fail_reason;  // why we refused the peer's key
  std::optional<CloseInfo> close_info;

  std::map<std::int64_t, std::shared_ptr<StreamCore>> streams;
  std::deque<std::shared_ptr<StreamCore>> incoming;
  std::int64_t rr_last = -1;  // round robin among sending streams
  WaitList acceptors;
  WaitList openers;
  WaitList state_waiters;

  std::vector<std::string> cids;  // registered in the endpoint's table
  asio::steady_timer timer;
  ngtcp2_tstamp armed = UINT64_MAX - 1;
  std::vector<std::uint8_t> close_pkt;
  bool flush_posted = false;  // a flush waits on the endpoint's context
};

// Keeps a connection open while a user handle exists; closes it with code 0
// when the last one is dropped.
struct ConnHold {
  explicit ConnHold(std::shared_ptr<ConnCore> c) : c(std::move(c)) {}
  ~ConnHold();
  std::shared_ptr<ConnCore> c;
};

struct EndpointCore : std::enable_shared_from_this<EndpointCore> {
  EndpointCore(asio::io_context& io, TlsIdentity tls, EndpointConfig cfg);
  ~EndpointCore();

  asio::io_context& io;
  std::mutex mu;
  asio::ip::udp::socket socket;
  asio::ip::udp::endpoint local;
  TlsIdentity tls;
  EndpointConfig cfg;
  std::uint8_t static_secret[32];
  bool closed = false;

  std::unordered_map<std::string, std::shared_ptr<ConnCore>> by_cid;
  std::set<std::shared_ptr<ConnCore>> conns;
  std::deque<std::shared_ptr<ConnCore>> accept_queue;
  WaitList acceptors;

  // Spare 64 KiB stream buffers. Reusing them spares the allocator's
  // trimming and the page faults of fresh memory on every chunk.
  std::vector<std::vector<std::uint8_t>> spare_chunks;
  std::vector<std::uint8_t> take_chunk_locked();
  void give_chunk_locked(std::vector<std::uint8_t>&& chunk);

  std::vector<std::uint8_t> rxbuf;
  asio::ip::udp::endpoint rx_from;
  std::vector<std::uint8_t> txbuf;

  // All of these expect `mu` held.
  void start_receive_locked();
  void on_receive(std::error_code ec, std::size_t n);
  void handle_packet_locked(const asio::ip::udp::endpoint& from, const std::uint8_t* data,
                            std::size_t n, std::set<std::shared_ptr<ConnCore>>& touched);
  void send_locked(const asio::ip::udp::endpoint& to, const std::uint8_t* data, std::size_t n);
  // Flushes `c` soon on the endpoint's context rather than on the calling
  // thread; one flush is pending per connection at a time.
  void post_flush_locked(ConnCore& c);
  void send_stateless_reset_locked(const asio::ip::udp::endpoint& to, const std::uint8_t* dcid,
                                   std::size_t dcidlen, std::size_t pktlen);

  // With `handshake_limit`, the handshake must complete within the
  // configured handshake time-out; without, only the idle time-out ends it.
  std::expected<std::shared_ptr<ConnCore>, std::string> new_client_locked(
      const asio::ip::udp::endpoint& remote, const PublicKey& id, const std::string& alpn,
      bool handshake_limit);
  std::shared_ptr<ConnCore> new_server_locked(const ngtcp2_pkt_hd& hd,
                                              const asio::ip::udp::endpoint& from);
  std::string init_tls_locked(ConnCore& c, const std::string& alpn);

  void read_packet_locked(ConnCore& c, const asio::ip::udp::endpoint& from, const std::uint8_t* data,
                          std::size_t n);
  void flush_locked(ConnCore& c);
  void arm_timer_locked(ConnCore& c);
  void on_timer(const std::shared_ptr<ConnCore>& c);

  void close_conn_locked(ConnCore& c, std::uint64_t code, std::string_view reason,
                         CloseInfo::Kind kind);
  void fail_conn_locked(ConnCore& c, int liberr);
  bool send_close_locked(ConnCore& c, const ngtcp2_connection_close_error& ccerr);
  void enter_closed_locked(ConnCore& c, CloseInfo info, ConnCore::State state,
                           ngtcp2_duration linger);
  void drop_locked(ConnCore& c);
  void register_cid_locked(ConnCore& c, const std::uint8_t* cid, std::size_t len);
  void unregister_cid_locked(const std::uint8_t* cid, std::size_t len);
  void maybe_forget_stream_locked(ConnCore& c, StreamCore& s);
  void credit_locked(ConnCore& c, StreamCore& s, std::size_t n);
  void close_all_locked();
};

NetError closed_error(const ConnCore& c);

}  // namespace qev::net::detail
