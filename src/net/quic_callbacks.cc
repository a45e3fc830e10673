/*
 * Turns ngtcp2's events into changes of connection, stream and endpoint state, and checks the
 * peer's key for GnuTLS. make_callbacks fills the table given to ngtcp2 when a connection is made,
 * with the ConnCore as user data. During a handshake verify_peer_cb stores the key it saw, and
 * handshake_completed_cb later publishes it as the remote id and opens the connection. The stream
 * callbacks fill the receive chunks, release acknowledged send chunks and wake the tasks that wait
 * on them. A refused key leaves its cause in fail_reason, which fail_conn_locked reports.
 */
#include "net/quic_callbacks.h"

#include <algorithm>

#include <fmt/format.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sodium.h>

#include "platform/hex.h"

namespace qev::net::detail {
namespace {

ConnCore* conn_of(void* user_data) { return static_cast<ConnCore*>(user_data); }

void rand_cb(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { randombytes_buf(dest, len); }

// The reset token is derived from the id and static_secret, so send_stateless_reset_locked can
// compute the same token later from the id alone.
int get_new_connection_id_cb(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen,
                             void* ud) {
  auto* c = conn_of(ud);
  std::uint8_t buf[NGTCP2_MAX_CIDLEN];
  randombytes_buf(buf, cidlen);
  ngtcp2_cid_init(cid, buf, cidlen);
  if (ngtcp2_crypto_generate_stateless_reset_token(token, c->ep->static_secret,
                                                   sizeof c->ep->static_secret, cid) != 0) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  c->ep->register_cid_locked(*c, buf, cidlen);
  return 0;
}

// unregister_cid_locked clears by_cid alone, so the connection's own list is trimmed here too.
int remove_connection_id_cb(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
  auto* c = conn_of(ud);
  std::string key(reinterpret_cast<const char*>(cid->data), cid->datalen);
  std::erase(c->cids, key);
  c->ep->unregister_cid_locked(cid->data, cid->datalen);
  return 0;
}

int handshake_completed_cb(ngtcp2_conn*, void* ud) {
  auto* c = conn_of(ud);
  if (c->dying) return 0;
  // The key was only seen mid-handshake; now the peer has proven it holds it.
  if (!c->peer_key) {
    c->fail_reason = "peer presented no Ed25519 key";
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  c->remote_id = *c->peer_key;
  gnutls_datum_t proto{};
  if (gnutls_alpn_get_selected_protocol(c->tls, &proto) == 0) {
    c->alpn.assign(reinterpret_cast<const char*>(proto.data), proto.size);
  }
  // Leaving kHandshake in the same step as joining accept_queue keeps the backlog count in
  // handle_packet_locked from counting a server connection twice.
  c->state = ConnCore::State::kOpen;
  c->established = true;
  c->state_waiters.wake_all();
  if (c->server) {
    c->ep->accept_queue.push_back(c->shared_from_this());
    c->ep->acceptors.wake_all();
  }
  return 0;
}

// Null once the stream was forgotten. The shared pointer keeps the stream alive for the callback
// even if maybe_forget_stream_locked erases it.
std::shared_ptr<StreamCore> find_stream(ConnCore* c, std::int64_t id) {
  auto it = c->streams.find(id);
  return it == c->streams.end() ? nullptr : it->second;
}

int stream_open_cb(ngtcp2_conn*, std::int64_t id, void* ud) {
  auto* c = conn_of(ud);
  if (!ngtcp2_is_bidi_stream(id)) return 0;
  auto s = std::make_shared<StreamCore>();
  s->id = id;
  c->streams[id] = s;
  c->incoming.push_back(s);
  c->acceptors.wake_all();
  return 0;
}

int recv_stream_data_cb(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id, std::uint64_t,
                        const std::uint8_t* data, std::size_t len, void* ud, void*) {
  auto* c = conn_of(ud);
  auto s = find_stream(c, id);
  if (!s || s->recv_stopped || s->reset_code) {
    // Nobody will read it: give the credit straight back.
    ngtcp2_conn_extend_max_stream_offset(conn, id, len);
    ngtcp2_conn_extend_max_offset(conn, len);
    return 0;
  }
  // Chunks are filled to kMaxChunk and no further, so they keep the capacity give_chunk_locked
  // insists on. With 65000 bytes in the last chunk, 1200 new ones split into 536 there and 664 in
  // a fresh chunk.
  std::size_t done = 0;
  while (done < len) {
    if (s->rbuf.empty() || s->rbuf.back().size() >= kMaxChunk) {
      s->rbuf.push_back(c->ep->take_chunk_locked());
    }
    auto& back = s->rbuf.back();
    std::size_t n = std::min(kMaxChunk - back.size(), len - done);
    back.insert(back.end(), data + done, data + done + n);
    done += n;
  }
  s->rbytes += len;
  // A FIN can come without data: the loop then does nothing, and the readers are still woken to
  // see the end.
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->fin_recv = true;
  s->readers.wake_all();
  return 0;
}

int acked_stream_data_offset_cb(ngtcp2_conn*, std::int64_t id, std::uint64_t offset,
                                std::uint64_t len, void* ud, void*) {
  auto* c = conn_of(ud);
  auto s = find_stream(c, id);
  if (!s || offset + len <= s->acked) return 0;
  s->acked = offset + len;
  // Whole chunks are released, not parts. With two chunks of 65536 bytes from offset 0, an
  // acknowledgement up to 100000 frees the first and moves sbuf_base to 65536; the second stays
  // until 131072.
  while (!s->sbuf.empty() && s->sbuf_base + s->sbuf.front().size() <= s->acked) {
    s->sbuf_base += s->sbuf.front().size();
    c->ep->give_chunk_locked(std::move(s->sbuf.front()));
    s->sbuf.pop_front();
  }
  // Only now is there room that a waiting writer can use.
  s->writers.wake_all();
  return 0;
}

int stream_close_cb(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id, std::uint64_t code, void* ud,
                    void*) {
  auto* c = conn_of(ud);
  // The end of a peer-opened stream lets the peer open another, so the initial limit of 128 bounds
  // the streams open at once, not their total.
  if (!ngtcp2_conn_is_local_stream(conn, id) && ngtcp2_is_bidi_stream(id)) {
    ngtcp2_conn_extend_max_streams_bidi(conn, 1);
  }
  auto s = find_stream(c, id);
  if (!s) return 0;
  s->closed = true;
  // The code means something only when the flag says an application code was set; a stop code
  // already known is kept.
  if (s->stopped && !s->stop_code && (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)) s->stop_code = code;
  // ngtcp2 no longer points into the send buffer.
  for (auto& chunk : s->sbuf) c->ep->give_chunk_locked(std::move(chunk));
  s->sbuf.clear();
  s->sbuf_base = s->end;
  s->readers.wake_all();
  s->writers.wake_all();
  if (!c->dying) c->ep->maybe_forget_stream_locked(*c, *s);
  return 0;
}

int stream_reset_cb(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* ud, void*) {
  auto* c = conn_of(ud);
  auto s = find_stream(c, id);
  if (!s) return 0;
  s->reset_code = code;
  s->readers.wake_all();
  return 0;
}

int extend_max_local_streams_bidi_cb(ngtcp2_conn*, std::uint64_t, void* ud) {
  conn_of(ud)->openers.wake_all();
  return 0;
}

// New credit makes the stream eligible again; its bytes go out with a later flush.
int extend_max_stream_data_cb(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* ud, void*) {
  auto s = find_stream(conn_of(ud), id);
  if (s) s->blocked = false;
  return 0;
}

}  // namespace

ngtcp2_callbacks make_callbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = rand_cb;
  cb.get_new_connection_id = get_new_connection_id_cb;
  cb.remove_connection_id = remove_connection_id_cb;
  cb.handshake_completed = handshake_completed_cb;
  cb.stream_open = stream_open_cb;
  cb.recv_stream_data = recv_stream_data_cb;
  cb.acked_stream_data_offset = acked_stream_data_offset_cb;
  cb.stream_close = stream_close_cb;
  cb.stream_reset = stream_reset_cb;
  cb.extend_max_local_streams_bidi = extend_max_local_streams_bidi_cb;
  cb.extend_max_stream_data = extend_max_stream_data_cb;
  return cb;
}

// A non-zero return makes GnuTLS abort the handshake. The session pointer is the connection
// reference that init_tls_locked set.
int verify_peer_cb(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  auto* c = conn_of(ref->user_data);
  if (gnutls_certificate_type_get2(session, GNUTLS_CTYPE_PEERS) != GNUTLS_CRT_RAWPK) {
    c->fail_reason = "peer did not present a raw public key";
    return -1;
  }
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &n);
  std::optional<PublicKey> key;
  if (certs && n == 1) key = ed25519_from_spki(certs[0].data, certs[0].size);
  if (!key) {
    c->fail_reason = "peer key is not an Ed25519 public key";
    return -1;
  }
  if (!c->server && *key != c->expected_id) {
    c->fail_reason = fmt::format("peer key {} is not the dialed id {}", platform::hex_lower(*key), platform::hex_lower(c->expected_id));
    return -1;
  }
  // Kept apart from remote_id until the handshake completes, because at this point the peer has
  // shown the key but not yet proven that it owns it.
  c->peer_key = key;
  return 0;
}

ngtcp2_conn* get_conn_cb(ngtcp2_crypto_conn_ref* ref) { return conn_of(ref->user_data)->conn; }

}  // namespace qev::net::detail
