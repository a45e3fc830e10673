// The ngtcp2 and GnuTLS callbacks of the QUIC endpoint core. ngtcp2 calls
// them from inside its read, write and timer functions, so they run with
// the endpoint mutex held (quic_core.h): they change state and leave the
// flushing to the core.
#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "net/quic_core.h"

namespace qev::net::detail {

ngtcp2_callbacks make_callbacks(bool server);

// Checks the peer's raw public key during the handshake. The dialer insists
// on the id it dialed; the server takes any Ed25519 key and learns it.
int verify_peer_cb(gnutls_session_t session);

// The connection behind a TLS session's connection reference.
ngtcp2_conn* get_conn_cb(ngtcp2_crypto_conn_ref* ref);

}  // namespace qev::net::detail
