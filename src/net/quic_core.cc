/*
 * Runs the endpoint's packet loop and the life of its connections on one UDP socket, with state
 * guarded by the endpoint mutex. on_receive reads datagrams, handle_packet_locked finds the
 * connection by id or creates one, and ngtcp2 calls back into the stream state. flush_locked then
 * writes what is due and arms the timer, whose handler feeds on_timer and flushes again. A
 * connection ends through enter_closed_locked, which records the reason, wakes the waiters and
 * either drops it or lingers for a closing period. Functions named _locked expect the mutex to be
 * held.
 */
#include "net/quic_core.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include <fmt/format.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sodium.h>

#include "net/quic_callbacks.h"

namespace qev::net::detail {
namespace {

using Clock = std::chrono::steady_clock;

// The result points into `ep`, so callers pass a named copy that outlives the ngtcp2 call using
// it.
ngtcp2_addr to_ngtcp2(asio::ip::udp::endpoint& ep) {
  return ngtcp2_addr{reinterpret_cast<ngtcp2_sockaddr*>(ep.data()),
                     static_cast<ngtcp2_socklen>(ep.size())};
}

asio::ip::udp::endpoint from_ngtcp2(const ngtcp2_addr& a) {
  asio::ip::udp::endpoint ep;
  // The length is a socklen_t, signed on Windows: a negative one becomes a
  // huge size here and is refused.
  if (static_cast<std::size_t>(a.addrlen) <= ep.capacity()) {
    std::memcpy(ep.data(), a.addr, a.addrlen);
    ep.resize(a.addrlen);
  }
  // A refused address comes back as a default-constructed endpoint.
  return ep;
}

std::string alert_text(std::uint8_t alert) {
  const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
  return fmt::format("TLS alert {} ({})", alert, name ? name : "unknown");
}

std::string reason_text(const ngtcp2_connection_close_error& e) {
  return std::string(reinterpret_cast<const char*>(e.reason), e.reasonlen);
}

// What the peer's CONNECTION_CLOSE said.
CloseInfo peer_close_info(const ngtcp2_connection_close_error& e) {
  CloseInfo info;
  info.code = e.error_code;
  info.reason = reason_text(e);
  if (e.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
    info.kind = CloseInfo::Kind::kApplication;
    info.text = fmt::format("closed by peer: code {} reason \"{}\"", info.code, info.reason);
  } else {
    info.kind = CloseInfo::Kind::kTransport;
    // QUIC carries TLS alerts as transport errors 0x100 to 0x1ff, with the alert in the low byte:
    // 0x12a is alert 42, bad_certificate.
    if (e.error_code >= 0x100 && e.error_code <= 0x1ff) {
      info.text = fmt::format("peer refused the handshake: {}",
                              alert_text(static_cast<std::uint8_t>(e.error_code - 0x100)));
    } else if (e.error_code == NGTCP2_NO_ERROR) {
      info.text = "closed by peer";
    } else {
      info.text = fmt::format("peer closed the connection: transport error 0x{:x}", e.error_code);
    }
    if (!info.reason.empty()) info.text += fmt::format(" ({})", info.reason);
  }
  return info;
}

}  // namespace

// Nanoseconds of the steady clock. arm_timer_locked turns ngtcp2's expiry back into a time point
// of the same clock, so the two must not use different ones.
ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

NetError closed_error(const ConnCore& c) {
  return NetError{NetError::Kind::kClosed,
                  c.close_info ? c.close_info->text : std::string("connection closed")};
}

ConnCore::ConnCore(std::shared_ptr<EndpointCore> e, bool is_server, asio::ip::udp::endpoint r)
    : ep(std::move(e)), server(is_server), remote(r), timer(ep->io) {
  ref.get_conn = get_conn_cb;
  ref.user_data = this;
}

// Setting `dying` first keeps callbacks that check it from touching shared state if teardown runs
// them. The null checks matter because a failed setup destroys a connection that has no ngtcp2
// object or no TLS session yet. The ngtcp2 object goes first, as it holds the TLS session as its
// native handle.
ConnCore::~ConnCore() {
  dying = true;
  if (conn) ngtcp2_conn_del(conn);
  if (tls) gnutls_deinit(tls);
}

// The lock ends with the destructor's body, before the member `c` is released, so the mutex cannot
// be destroyed while it is held. A connection that has already ended keeps its first close reason.
ConnHold::~ConnHold() {
  std::lock_guard lock(c->ep->mu);
  if (c->live()) c->ep->close_conn_locked(*c, 0, "", CloseInfo::Kind::kLocal);
}

// rxbuf holds the largest possible UDP datagram, and txbuf has room for kLoopbackPayload. The
// reset secret is fresh for each endpoint object, so its tokens fit only ids issued under it.
EndpointCore::EndpointCore(asio::io_context& ctx, TlsIdentity t, EndpointConfig c)
    : io(ctx), socket(ctx), tls(std::move(t)), cfg(std::move(c)), rxbuf(65536), txbuf(65536) {
  randombytes_buf(static_secret, sizeof static_secret);
}

EndpointCore::~EndpointCore() { sodium_memzero(static_secret, sizeof static_secret); }

// Returns an empty chunk with its storage already reserved, reusing a spare one when there is one.
std::vector<std::uint8_t> EndpointCore::take_chunk_locked() {
  if (spare_chunks.empty()) {
    std::vector<std::uint8_t> chunk;
    chunk.reserve(kMaxChunk);
    return chunk;
  }
  auto chunk = std::move(spare_chunks.back());
  spare_chunks.pop_back();
  return chunk;
}

void EndpointCore::give_chunk_locked(std::vector<std::uint8_t>&& chunk) {
  constexpr std::size_t kMaxSpare = 256;  // 16 MiB
  // A chunk of another capacity, such as one that was moved from, is freed instead of pooled, so a
  // chunk from the pool can take kMaxChunk bytes without reallocating.
  if (chunk.capacity() != kMaxChunk || spare_chunks.size() >= kMaxSpare) return;
  chunk.clear();
  spare_chunks.push_back(std::move(chunk));
}

// Must be called with no receive pending, since rxbuf and rx_from serve one receive at a time. The
// captured pointer keeps the core alive until the handler has run.
void EndpointCore::start_receive_locked() {
  if (closed) return;
  socket.async_receive_from(asio::buffer(rxbuf), rx_from,
                            [self = shared_from_this()](std::error_code ec, std::size_t n) {
                              self->on_receive(ec, n);
                            });
}

void EndpointCore::on_receive(std::error_code ec, std::size_t n) {
  std::lock_guard lock(mu);
  if (closed) {
    // The receive has ended, so the socket can go now (see close_all_locked).
    std::error_code ignored;
    socket.close(ignored);
    return;
  }
  // A set, so a connection that got many datagrams in this batch is flushed once. Its shared
  // pointers also keep a connection alive that was dropped while its packet was read.
  std::set<std::shared_ptr<ConnCore>> touched;
  if (!ec) handle_packet_locked(rx_from, rxbuf.data(), n, touched);
  // Drain what else is queued before flushing, so acknowledgements batch.
  for (int i = 0; i < 64 && !closed; ++i) {
    std::error_code rec;
    asio::ip::udp::endpoint from;
    // Needs a non-blocking socket: would_block is what ends the drain early, and a blocking read
    // would stall here with the mutex held. The limit of 64 lets other work have the mutex under a
    // steady stream of packets.
    std::size_t got = socket.receive_from(asio::buffer(rxbuf), from, 0, rec);
    if (rec == asio::error::would_block || rec == asio::error::try_again) break;
    if (rec) continue;  // e.g. an ICMP error surfaced on the socket
    handle_packet_locked(from, rxbuf.data(), got, touched);
  }
  for (auto& c : touched) flush_locked(*c);
  // Armed last, because the drain above reads into the same rxbuf that the asynchronous receive
  // fills.
  start_receive_locked();
}

void EndpointCore::handle_packet_locked(const asio::ip::udp::endpoint& from, const std::uint8_t* data,
                                        std::size_t n, std::set<std::shared_ptr<ConnCore>>& touched) {
  ngtcp2_version_cid vc;
  // A short header does not carry the length of its connection id, so kCidLen tells ngtcp2 where
  // the id ends. The ids issued here must therefore have that length.
  int rv = ngtcp2_pkt_decode_version_cid(&vc, data, n, kCidLen);
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    if (n < 1200) return;  // never amplify small packets
    std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
    std::uint8_t unused;
    randombytes_buf(&unused, 1);
    std::uint8_t buf[256];
    // The ids are swapped: the sender's source id becomes the destination of the answer.
    auto len = ngtcp2_pkt_write_version_negotiation(buf, sizeof buf, unused, vc.scid, vc.scidlen,
                                                    vc.dcid, vc.dcidlen, versions, 1);
    if (len > 0) send_locked(from, buf, static_cast<std::size_t>(len));
    return;
  }
  if (rv != 0) return;
  auto it = by_cid.find(std::string(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen));
  if (it != by_cid.end()) {
    auto c = it->second;
    if (c->state == ConnCore::State::kClosing) {
      // Repeats the stored packet without calling ngtcp2, in case the peer missed the first one. A
      // draining connection stays silent instead.
      if (!c->close_pkt.empty()) send_locked(c->remote, c->close_pkt.data(), c->close_pkt.size());
      return;
    }
    if (c->state != ConnCore::State::kDraining && c->state != ConnCore::State::kClosed) {
      read_packet_locked(*c, from, data, n);
      touched.insert(c);
    }
    return;
  }
  // The top bit of the first byte marks a long header. A short header with an unknown id belongs
  // to a connection this endpoint no longer knows, and a stateless reset tells the peer so.
  bool long_header = data[0] & 0x80;
  if (!long_header) {
    send_stateless_reset_locked(from, vc.dcid, vc.dcidlen, n);
    return;
  }
  if (cfg.alpns.empty() || closed) return;
  // Connections not yet accepted, handshaking ones included, are bounded.
  std::size_t pending = accept_queue.size();
  for (auto& other : conns) {
    if (other->server && other->state == ConnCore::State::kHandshake) ++pending;
  }
  if (pending >= cfg.accept_backlog) return;
  ngtcp2_pkt_hd hd;
  // Lets through only a packet that can start a connection; others get no answer and leave no
  // state.
  if (ngtcp2_accept(&hd, data, n) != 0) return;
  auto c = new_server_locked(hd, from);
  if (!c) return;
  read_packet_locked(*c, from, data, n);
  touched.insert(c);
}

void EndpointCore::send_stateless_reset_locked(const asio::ip::udp::endpoint& to, const std::uint8_t* dcid,
                                               std::size_t dcidlen, std::size_t pktlen) {
  // A reset must be shorter than the packet that caused it, so that two
  // endpoints cannot keep resetting each other.
  if (dcidlen != kCidLen || pktlen < 44) return;
  ngtcp2_cid cid;
  ngtcp2_cid_init(&cid, dcid, dcidlen);
  std::uint8_t token[NGTCP2_STATELESS_RESET_TOKENLEN];
  if (ngtcp2_crypto_generate_stateless_reset_token(token, static_secret, sizeof static_secret, &cid) != 0) {
    return;
  }
  // A 44-byte packet gives 44 - 1 - 16 - 1 = 26 random bytes, so the reset with its 16-byte token
  // is 42 bytes long. From 58 bytes on the random part stays at 40 and the reset at 56. The length
  // check above also keeps this unsigned subtraction from wrapping.
  std::size_t randlen = std::min<std::size_t>(pktlen - 1 - NGTCP2_STATELESS_RESET_TOKENLEN - 1, 40);
  std::uint8_t rand[64];
  randombytes_buf(rand, randlen);
  std::uint8_t buf[128];
  auto len = ngtcp2_pkt_write_stateless_reset(buf, sizeof buf, token, rand, randlen);
  if (len > 0) send_locked(to, buf, static_cast<std::size_t>(len));
}

void EndpointCore::send_locked(const asio::ip::udp::endpoint& to, const std::uint8_t* data, std::size_t n) {
  if (closed) return;
  std::error_code ec;
  // A full socket buffer drops the datagram; QUIC's loss recovery resends.
  socket.send_to(asio::buffer(data, n), to, 0, ec);
}

namespace {

ngtcp2_duration to_duration(std::chrono::milliseconds ms) {
  return static_cast<ngtcp2_duration>(ms.count()) * NGTCP2_MILLISECONDS;
}

// Largest datagram on the loopback interface (its MTU is 64 KiB): packets
// that never leave the host need not fit an Ethernet frame, and fewer, larger
// datagrams cut the per-packet cost several times over.
constexpr std::size_t kLoopbackPayload = 65000;

// `handshake_limit`: none for UINT64_MAX.
void fill_settings(ngtcp2_settings& s, const asio::ip::udp::endpoint& remote, ngtcp2_duration handshake_limit) {
  ngtcp2_settings_default(&s);
  s.handshake_timeout = handshake_limit;
  if (remote.address().is_loopback()) {
    // Both settings are needed: without the second, ngtcp2 holds datagrams to its small default
    // size until path MTU discovery raises it.
    s.max_tx_udp_payload_size = kLoopbackPayload;
    s.no_tx_udp_payload_size_shaping = 1;
  }
  s.initial_ts = now_ts();
  // Before the first RTT sample ngtcp2 paces with this; its 333 ms default
  // delays the end of the handshake by tens of milliseconds.
  s.initial_rtt = 30 * NGTCP2_MILLISECONDS;
  // Ceilings for ngtcp2's automatic growth of the receive windows; fill_params sets where they
  // start. A single stream can reach 16 MiB of the connection's 24 MiB, which leaves room for
  // others.
  s.max_window = 24 * 1024 * 1024;
  s.max_stream_window = 16 * 1024 * 1024;
}

// The limits this side grants the peer. Unidirectional streams get neither credit nor count, so a
// peer cannot open one. Stream data credit is renewed by credit_locked, or by recv_stream_data_cb
// for data it discards, and the stream count by stream_close_cb.
void fill_params(ngtcp2_transport_params& p, const EndpointConfig& cfg) {
  ngtcp2_transport_params_default(&p);
  p.initial_max_stream_data_bidi_local = kStreamWindow;
  p.initial_max_stream_data_bidi_remote = kStreamWindow;
  p.initial_max_stream_data_uni = 0;
  p.initial_max_data = kConnWindow;
  p.initial_max_streams_bidi = 128;
  p.initial_max_streams_uni = 0;
  p.max_idle_timeout = to_duration(cfg.idle_timeout);
}

}  // namespace

// Returns an empty string on success, otherwise the error text. c.conn must exist already, since
// the session is attached to it at the end. After a failure the half-made session is left to
// ~ConnCore.
std::string EndpointCore::init_tls_locked(ConnCore& c, const std::string& alpn) {
  // Raw public keys must be enabled when the session is created. QUIC does not use TLS's
  // EndOfEarlyData message, hence the last flag.
  unsigned flags = (c.server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_ENABLE_RAWPK |
                   GNUTLS_NO_END_OF_EARLY_DATA;
  int rv = gnutls_init(&c.tls, flags);
  if (rv != 0) return fmt::format("TLS session: {}", gnutls_strerror(rv));
  rv = c.server ? ngtcp2_crypto_gnutls_configure_server_session(c.tls)
                : ngtcp2_crypto_gnutls_configure_client_session(c.tls);
  if (rv != 0) return "TLS session: QUIC setup failed";
  rv = gnutls_priority_set(c.tls, tls.priority());
  if (rv == 0) rv = gnutls_credentials_set(c.tls, GNUTLS_CRD_CERTIFICATE, tls.credentials());
  if (rv != 0) return fmt::format("TLS session: {}", gnutls_strerror(rv));
  std::vector<gnutls_datum_t> protos;
  if (c.server) {
    // Without this request a client could complete the handshake with no key, and there would be
    // no remote id to report.
    gnutls_certificate_server_set_request(c.tls, GNUTLS_CERT_REQUIRE);
    for (auto& a : cfg.alpns) {
      protos.push_back({reinterpret_cast<unsigned char*>(a.data()), static_cast<unsigned>(a.size())});
    }
  } else {
    protos.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(alpn.data())),
                      static_cast<unsigned>(alpn.size())});
  }
  // Mandatory ALPN makes the handshake fail when the two sides share no protocol, instead of going
  // on without one.
  rv = gnutls_alpn_set_protocols(c.tls, protos.data(), static_cast<unsigned>(protos.size()),
                                 GNUTLS_ALPN_MANDATORY);
  if (rv != 0) return fmt::format("TLS ALPN: {}", gnutls_strerror(rv));
  gnutls_session_set_verify_function(c.tls, verify_peer_cb);
  // verify_peer_cb and ngtcp2's GnuTLS glue both find the connection through this pointer, so
  // c.ref must keep its address as long as the session lives.
  gnutls_session_set_ptr(c.tls, &c.ref);
  ngtcp2_conn_set_tls_native_handle(c.conn, c.tls);
  return "";
}

// Creates the client connection but sends nothing; the first Initial leaves with the next flush.
// Registration comes last, so a setup that fails is freed with its shared pointer and leaves no
// entry in `conns`.
std::expected<std::shared_ptr<ConnCore>, std::string> EndpointCore::new_client_locked(
    const asio::ip::udp::endpoint& remote, const PublicKey& id, const std::string& alpn,
    bool handshake_limit) {
  auto c = std::make_shared<ConnCore>(shared_from_this(), false, remote);
  c->expected_id = id;
  // The destination id is a random placeholder until the server names its own. Only the source id
  // is registered, because that is the one the server's packets carry.
  std::uint8_t dcid_buf[kCidLen];
  std::uint8_t scid_buf[kCidLen];
  randombytes_buf(dcid_buf, kCidLen);
  randombytes_buf(scid_buf, kCidLen);
  ngtcp2_cid dcid;
  ngtcp2_cid scid;
  ngtcp2_cid_init(&dcid, dcid_buf, kCidLen);
  ngtcp2_cid_init(&scid, scid_buf, kCidLen);
  auto l = local;
  auto r = remote;
  ngtcp2_path path{to_ngtcp2(l), to_ngtcp2(r), nullptr};
  auto cb = make_callbacks(false);
  ngtcp2_settings settings;
  // UINT64_MAX turns the handshake limit off, leaving the idle time-out to end a silent attempt.
  fill_settings(settings, remote, handshake_limit ? to_duration(cfg.handshake_timeout) : UINT64_MAX);
  ngtcp2_transport_params params;
  fill_params(params, cfg);
  int rv = ngtcp2_conn_client_new(&c->conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings,
                                  &params, nullptr, c.get());
  if (rv != 0) return std::unexpected(fmt::format("QUIC setup: {}", ngtcp2_strerror(rv)));
  if (auto err = init_tls_locked(*c, alpn); !err.empty()) return std::unexpected(err);
  if (cfg.keep_alive.count() > 0) {
    ngtcp2_conn_set_keep_alive_timeout(c->conn, static_cast<ngtcp2_duration>(cfg.keep_alive.count()) *
                                                    NGTCP2_MILLISECONDS);
  }
  register_cid_locked(*c, scid_buf, kCidLen);
  conns.insert(c);
  return c;
}

// Returns null on failure, and handle_packet_locked then drops the packet. ALPN comes from
// cfg.alpns for a server, so the empty string passed to init_tls_locked is not used.
std::shared_ptr<ConnCore> EndpointCore::new_server_locked(const ngtcp2_pkt_hd& hd,
                                                          const asio::ip::udp::endpoint& from) {
  auto c = std::make_shared<ConnCore>(shared_from_this(), true, from);
  std::uint8_t scid_buf[kCidLen];
  randombytes_buf(scid_buf, kCidLen);
  ngtcp2_cid scid;
  ngtcp2_cid_init(&scid, scid_buf, kCidLen);
  auto l = local;
  auto r = from;
  ngtcp2_path path{to_ngtcp2(l), to_ngtcp2(r), nullptr};
  auto cb = make_callbacks(true);
  ngtcp2_settings settings;
  fill_settings(settings, from, to_duration(cfg.handshake_timeout));
  ngtcp2_transport_params params;
  fill_params(params, cfg);
  // The client compares this with the destination id it first chose and fails the handshake if
  // they differ.
  params.original_dcid = hd.dcid;
  params.stateless_reset_token_present = 1;
  if (ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, static_secret,
                                                   sizeof static_secret, &scid) != 0) {
    return nullptr;
  }
  // The client's source id is our destination id, and the fresh `scid` becomes ours.
  int rv = ngtcp2_conn_server_new(&c->conn, &hd.scid, &scid, &path, hd.version, &cb, &settings, &params,
                                  nullptr, c.get());
  if (rv != 0) return nullptr;
  if (!init_tls_locked(*c, "").empty()) return nullptr;
  if (cfg.keep_alive.count() > 0) {
    ngtcp2_conn_set_keep_alive_timeout(c->conn, static_cast<ngtcp2_duration>(cfg.keep_alive.count()) *
                                                    NGTCP2_MILLISECONDS);
  }
  register_cid_locked(*c, scid_buf, kCidLen);
  // Retransmitted Initials still carry the dialer's chosen id.
  register_cid_locked(*c, hd.dcid.data, hd.dcid.datalen);
  conns.insert(c);
  return c;
}

// Keeps both directions: by_cid routes packets to the connection, and c.cids lets drop_locked find
// the entries again.
void EndpointCore::register_cid_locked(ConnCore& c, const std::uint8_t* cid, std::size_t len) {
  std::string key(reinterpret_cast<const char*>(cid), len);
  by_cid[key] = c.shared_from_this();
  c.cids.push_back(std::move(key));
}

void EndpointCore::unregister_cid_locked(const std::uint8_t* cid, std::size_t len) {
  by_cid.erase(std::string(reinterpret_cast<const char*>(cid), len));
}

// Hands one datagram to ngtcp2, whose callbacks update the state before this returns. Replies and
// acknowledgements wait for the caller's flush. Errors not singled out below end the connection
// through fail_conn_locked.
void EndpointCore::read_packet_locked(ConnCore& c, const asio::ip::udp::endpoint& from,
                                      const std::uint8_t* data, std::size_t n) {
  auto l = local;
  auto r = from;
  ngtcp2_path path{to_ngtcp2(l), to_ngtcp2(r), nullptr};
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(c.conn, &path, &pi, data, n, now_ts());
  if (rv == 0) return;
  // The peer has closed the connection. Nothing more may be sent, but the ids stay known for three
  // probe time-outs so that late packets do not trigger stateless resets.
  if (rv == NGTCP2_ERR_DRAINING) {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_conn_get_connection_close_error(c.conn, &ccerr);
    enter_closed_locked(c, peer_close_info(ccerr), ConnCore::State::kDraining,
                        3 * ngtcp2_conn_get_pto(c.conn));
    return;
  }
  // Ends without a CONNECTION_CLOSE and without a closing period.
  if (rv == NGTCP2_ERR_DROP_CONN || rv == NGTCP2_ERR_RECV_VERSION_NEGOTIATION) {
    enter_closed_locked(c,
                        CloseInfo{CloseInfo::Kind::kFailed, 0, "",
                                  fmt::format("connection dropped: {}", ngtcp2_strerror(rv))},
                        ConnCore::State::kClosed, 0);
    return;
  }
  if (rv == NGTCP2_ERR_DISCARD_PKT) return;
  fail_conn_locked(c, rv);
}

// Sends what is due, up to a packet limit, then arms the timer for ngtcp2's next deadline. Does
// nothing once the connection is no longer live, so callers may flush a connection that has just
// failed.
void EndpointCore::flush_locked(ConnCore& c) {
  if (!c.live()) return;
  auto ts = now_ts();
  std::size_t max_payload = ngtcp2_conn_get_path_max_tx_udp_payload_size(c.conn);
  // ngtcp2's quantum sets the burst, kept between 16 and 64 packets. A quantum of 12000 bytes with
  // 1200-byte packets gives 10, raised to 16. The upper bound limits how long one connection holds
  // the mutex.
  std::size_t max_pkts = std::clamp<std::size_t>(ngtcp2_conn_get_send_quantum(c.conn) / max_payload, 16, 64);
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};

  // The next stream with something to send, round robin by id.
  auto next_stream = [&]() -> StreamCore* {
    // Relies on c.streams being in ascending id order. With 0, 4 and 8 pending and rr_last at 4,
    // stream 8 is next; after 8 no larger id is left, so the choice wraps to 0.
    StreamCore* first = nullptr;
    for (auto& [id, s] : c.streams) {
      if (!s->has_pending()) continue;
      if (id > c.rr_last) return s.get();
      if (!first) first = s.get();
    }
    return first;
  };

  std::size_t pkts = 0;
  // A writer waiting for acknowledgements would never learn that the peer
  // stopped the stream (ngtcp2 0.12 has no callback for STOP_SENDING): ask
  // ngtcp2 about such streams with an empty write into a buffer too small
  // for any packet. ngtcp2 checks the stream before it builds a packet, and
  // with no room it writes nothing. A write with room would send an empty
  // STREAM frame, which the peer acknowledges, whose acknowledgement brings
  // us back here: a stream held up by flow control would keep both ends
  // busy exchanging packets for nothing.
  for (auto& [id, st] : c.streams) {
    if (st->writers.empty() || st->has_pending() || st->closed || st->send_reset || st->stopped ||
        st->fin_wanted) {
      continue;
    }
    std::uint8_t no_room[1];
    ngtcp2_ssize ndatalen = -1;
    auto nwrite = ngtcp2_conn_writev_stream(c.conn, &ps.path, &pi, no_room, sizeof no_room, &ndatalen,
                                            NGTCP2_WRITE_STREAM_FLAG_NONE, id, nullptr, 0, ts);
    if (nwrite == NGTCP2_ERR_STREAM_SHUT_WR || nwrite == NGTCP2_ERR_STREAM_NOT_FOUND) {
      st->stopped = true;
      st->writers.wake_all();
    } else if (nwrite < 0 && nwrite != NGTCP2_ERR_STREAM_DATA_BLOCKED) {
      fail_conn_locked(c, static_cast<int>(nwrite));
      return;
    }
  }
  StreamCore* s = next_stream();
  // Each pass offers one stream's data, or none with sid -1. The pass without a stream is still
  // needed: it sends acknowledgements and handshake data, and completes a packet that earlier
  // streams left open.
  for (;;) {
    ngtcp2_vec vec[16];
    std::size_t nvec = 0;
    std::int64_t sid = -1;
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    if (s) {
      sid = s->id;
      // Collects up to 16 pieces of unsent data, starting at `sent`. With two 65536-byte chunks
      // from offset 0 and `sent` at 70000, the first chunk is skipped and the second is entered at
      // 4464, leaving 61072 bytes. Sent chunks stay in sbuf because ngtcp2 points into them for
      // retransmission until they are acknowledged.
      std::uint64_t off = s->sbuf_base;
      for (auto& chunk : s->sbuf) {
        std::uint64_t chunk_end = off + chunk.size();
        if (chunk_end > s->sent) {
          std::size_t skip = s->sent > off ? static_cast<std::size_t>(s->sent - off) : 0;
          vec[nvec].base = chunk.data() + skip;
          vec[nvec].len = chunk.size() - skip;
          if (++nvec == 16) break;
        }
        off = chunk_end;
      }
      std::uint64_t total = 0;
      for (std::size_t i = 0; i < nvec; ++i) total += vec[i].len;
      // FIN only with the last byte, never ahead of unqueued data.
      if (s->fin_wanted && s->sent + total == s->end) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize ndatalen = -1;
    auto nwrite = ngtcp2_conn_writev_stream(c.conn, &ps.path, &pi, txbuf.data(), max_payload, &ndatalen,
                                            flags, sid, vec, nvec, ts);
    // ndatalen stays negative when the packet took no stream data, and `sent` must not move then.
    // A FIN counts as sent only if the packet took the data up to the end.
    auto consumed = [&] {
      if (!s || ndatalen < 0) return;
      s->sent += static_cast<std::uint64_t>(ndatalen);
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->sent == s->end) s->fin_sent = true;
      c.rr_last = s->id;
    };
    if (nwrite < 0) {
      // The data was taken but the packet has room left. No datagram exists yet, so the next pass
      // goes on filling the same txbuf, perhaps from another stream.
      if (nwrite == NGTCP2_ERR_WRITE_MORE) {
        consumed();
        s = next_stream();
        continue;
      }
      if (s && nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        s->blocked = true;
        s = next_stream();
        continue;
      }
      if (s && (nwrite == NGTCP2_ERR_STREAM_SHUT_WR || nwrite == NGTCP2_ERR_STREAM_NOT_FOUND)) {
        // We did not reset it, so the peer asked us to stop.
        s->stopped = true;
        s->writers.wake_all();
        s = next_stream();
        continue;
      }
      fail_conn_locked(c, static_cast<int>(nwrite));
      return;
    }
    consumed();
    // Zero means that there is nothing to send or that congestion control or pacing forbids it for
    // now.
    if (nwrite == 0) break;
    // Uses the path ngtcp2 chose for this packet, which need not be c.remote, for instance while
    // it probes a new path.
    send_locked(from_ngtcp2(ps.path.remote), txbuf.data(), static_cast<std::size_t>(nwrite));
    if (++pkts >= max_pkts) break;
    s = next_stream();
  }
  // Tells ngtcp2 when this burst left so that it can pace the next one. Its expiry then covers
  // data held back by the packet limit.
  if (pkts > 0) ngtcp2_conn_update_pkt_tx_time(c.conn, ts);
  arm_timer_locked(c);
}

// Requests made before the posted flush runs share it, so many small writes can leave in one go.
// Running on the io context also spares the caller the work of sending.
void EndpointCore::post_flush_locked(ConnCore& c) {
  if (c.flush_posted || !c.live()) return;
  c.flush_posted = true;
  asio::post(io, [c = c.shared_from_this()] {
    std::lock_guard lock(c->ep->mu);
    c->flush_posted = false;
    c->ep->flush_locked(*c);
  });
}

// `armed` is the deadline the timer waits for. UINT64_MAX means ngtcp2 has none, and UINT64_MAX -
// 1 that no ngtcp2 deadline is being waited for, so that the next real one is set. With a wait at
// 100 ms, a new expiry of 130 ms changes nothing, while one of 80 ms replaces the wait.
void EndpointCore::arm_timer_locked(ConnCore& c) {
  if (!c.live()) return;
  ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(c.conn);
  if (expiry == c.armed) return;
  // A wait that ends sooner stays: on_timer arms the later expiry then (an
  // early handle_expiry does nothing). Moving the timer back and forth on
  // every packet would cancel a wait each time, and every cancelled wait
  // wakes a runtime thread for nothing.
  if (c.armed < UINT64_MAX - 1 && expiry > c.armed) return;
  c.armed = expiry;
  if (expiry == UINT64_MAX) {
    c.timer.cancel();
    return;
  }
  c.timer.expires_at(Clock::time_point(std::chrono::nanoseconds(expiry)));
  c.timer.async_wait([c = c.shared_from_this()](std::error_code ec) {
    if (!ec) c->ep->on_timer(c);
  });
}

void EndpointCore::on_timer(const std::shared_ptr<ConnCore>& c) {
  std::lock_guard lock(mu);
  if (c->state == ConnCore::State::kClosing || c->state == ConnCore::State::kDraining) {
    // The time is checked again because a handler of an earlier wait may have been queued already
    // when enter_closed_locked moved the timer.
    if (Clock::now() >= c->timer.expiry()) drop_locked(*c);
    return;
  }
  if (!c->live()) return;
  // This wait is spent. If `armed` kept its old value, arm_timer_locked could take the deadline as
  // already covered and leave the connection without a timer.
  c->armed = UINT64_MAX - 1;
  int rv = ngtcp2_conn_handle_expiry(c->conn, now_ts());
  if (rv == NGTCP2_ERR_IDLE_CLOSE || rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    enter_closed_locked(*c,
                        CloseInfo{CloseInfo::Kind::kTimedOut, 0, "",
                                  rv == NGTCP2_ERR_IDLE_CLOSE ? "timed out: no answer from the peer"
                                                              : "timed out: the handshake took too long"},
                        ConnCore::State::kClosed, 0);
    return;
  }
  if (rv != 0) {
    fail_conn_locked(*c, rv);
    return;
  }
  // Sends probes or retransmissions that have come due, and arms the next wait.
  flush_locked(*c);
}

// The CONNECTION_CLOSE packet, sent once and kept to answer what the
// peer still sends during the closing period. False when none could be
// written: the connection is then closed at once, without that period.
bool EndpointCore::send_close_locked(ConnCore& c, const ngtcp2_connection_close_error& ccerr) {
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  auto n = ngtcp2_conn_write_connection_close(c.conn, &ps.path, &pi, txbuf.data(), txbuf.size(), &ccerr,
                                              now_ts());
  // Zero and negative results both mean that there is no packet to send or keep.
  if (n <= 0) return false;
  c.close_pkt.assign(txbuf.data(), txbuf.data() + n);
  send_locked(c.remote, c.close_pkt.data(), c.close_pkt.size());
  return true;
}

void EndpointCore::close_conn_locked(ConnCore& c, std::uint64_t code, std::string_view reason,
                                     CloseInfo::Kind kind) {
  // Makes a second close harmless: the first one's code and reason stand.
  if (!c.live()) return;
  // Keep the reason well inside one packet.
  reason = reason.substr(0, 1000);
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  ngtcp2_connection_close_error_set_application_error(
      &ccerr, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
  // The packet is written before the state changes, and its success decides the outcome. With a
  // probe time-out of 100 ms the connection lingers for 300 ms; without a packet it is dropped at
  // once.
  const bool sent = send_close_locked(c, ccerr);
  CloseInfo info{kind, code, std::string(reason),
                 kind == CloseInfo::Kind::kEndpointClosed ? "endpoint closed" : "closed locally"};
  enter_closed_locked(c, std::move(info),
                      sent ? ConnCore::State::kClosing : ConnCore::State::kClosed,
                      sent ? 3 * ngtcp2_conn_get_pto(c.conn) : 0);
}

void EndpointCore::fail_conn_locked(ConnCore& c, int liberr) {
  if (!c.live()) return;
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  std::string text;
  std::uint8_t alert = ngtcp2_conn_get_tls_alert(c.conn);
  // The recorded reason beats the bare alert in the local text, as it says which check failed.
  // After verify_peer_cb refuses a key, the user reads that reason while the peer receives the
  // alert.
  if (!c.fail_reason.empty()) {
    text = "handshake failed: " + c.fail_reason;
  } else if (liberr == NGTCP2_ERR_CRYPTO) {
    text = "handshake failed: " + alert_text(alert);
  } else {
    text = fmt::format("protocol error: {}", ngtcp2_strerror(liberr));
  }
  if (liberr == NGTCP2_ERR_CRYPTO) {
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, alert, nullptr, 0);
  } else if (!c.fail_reason.empty()) {
    // Our own refusal of the peer's key: bad_certificate.
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, GNUTLS_A_BAD_CERTIFICATE, nullptr, 0);
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
  }
  const bool sent = send_close_locked(c, ccerr);
  enter_closed_locked(c, CloseInfo{CloseInfo::Kind::kFailed, 0, "", text},
                      sent ? ConnCore::State::kClosing : ConnCore::State::kClosed,
                      sent ? 3 * ngtcp2_conn_get_pto(c.conn) : 0);
}

// The common end of a connection, whoever caused it. The reason and state are set before the
// waiters are woken, and the first reason is kept. `keep` holds the connection while drop_locked
// removes the endpoint's references to it.
void EndpointCore::enter_closed_locked(ConnCore& c, CloseInfo info, ConnCore::State state,
                                       ngtcp2_duration linger) {
  auto keep = c.shared_from_this();
  if (!c.close_info) c.close_info = std::move(info);
  c.state = state;
  c.state_waiters.wake_all();
  c.acceptors.wake_all();
  c.openers.wake_all();
  for (auto& [id, s] : c.streams) {
    s->readers.wake_all();
    s->writers.wake_all();
  }
  if (state == ConnCore::State::kClosed || linger == 0 || closed) {
    drop_locked(c);
    return;
  }
  // Closing and draining periods: answer stray packets, then forget.
  c.armed = UINT64_MAX - 1;
  // Setting a new expiry cancels the wait for ngtcp2's deadline; the timer now measures the
  // linger, and on_timer drops the connection when it ends.
  c.timer.expires_after(std::chrono::nanoseconds(linger));
  c.timer.async_wait([keep](std::error_code ec) {
    if (!ec) keep->ep->on_timer(keep);
  });
}

// Removes the endpoint's references, while handles may still hold the connection and read its
// close_info. The ngtcp2 object lives until ~ConnCore.
void EndpointCore::drop_locked(ConnCore& c) {
  auto keep = c.shared_from_this();
  for (auto& key : c.cids) {
    auto it = by_cid.find(key);
    // A later connection may have registered the same id and replaced the entry, so it is erased
    // only if it still points here.
    if (it != by_cid.end() && it->second.get() == &c) by_cid.erase(it);
  }
  c.cids.clear();
  c.state = ConnCore::State::kClosed;
  c.timer.cancel();
  conns.erase(keep);
  std::erase(accept_queue, keep);
}

// Forgets a stream once ngtcp2 has closed it and neither handle is left. This may destroy `s`, so
// a caller that uses it afterwards needs its own shared pointer.
void EndpointCore::maybe_forget_stream_locked(ConnCore& c, StreamCore& s) {
  if (s.closed && !s.send_handle && !s.recv_handle) {
    // Not yet accepted streams stay until accepted.
    for (auto& in : c.incoming) {
      if (in.get() == &s) return;
    }
    c.streams.erase(s.id);
  }
}

// Returns credit for `n` received bytes to both the stream and the connection window; extending
// one alone would let the other stall the peer. The peer learns of it with the next flush.
void EndpointCore::credit_locked(ConnCore& c, StreamCore& s, std::size_t n) {
  if (!c.live() || n == 0) return;
  ngtcp2_conn_extend_max_stream_offset(c.conn, s.id, n);
  ngtcp2_conn_extend_max_offset(c.conn, n);
}

void EndpointCore::close_all_locked() {
  // Works on a copy, because closing a connection may erase it from `conns` and invalidate an
  // iterator there.
  std::vector<std::shared_ptr<ConnCore>> all(conns.begin(), conns.end());
  for (auto& c : all) close_conn_locked(*c, 0, "endpoint closed", CloseInfo::Kind::kEndpointClosed);
  // Set after the closes above, since send_locked sends nothing once `closed` is true and the
  // peers would not hear of the close.
  closed = true;
  for (auto& c : all) {
    // Connections in their closing period are dropped at once, as the endpoint no longer answers
    // packets for them.
    if (c->state != ConnCore::State::kClosed) drop_locked(*c);
  }
  accept_queue.clear();
  acceptors.wake_all();
  // The socket is closed by the receive's handler once that receive has
  // ended, never under a receive still in flight. wine can finish a read
  // that was under way when its socket closed on whatever socket took the
  // same handle next, and so leave it pending for good; the context then
  // never finishes shutting down. One receive is always pending or its
  // handler queued while the endpoint is open, so the close does come.
  std::error_code ec;
  socket.cancel(ec);
}

}  // namespace qev::net::detail
