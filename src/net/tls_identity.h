// The TLS side of an endpoint: its raw-public-key credential made from the
// Ed25519 seed, and the priorities QUIC needs (TLS 1.3 only, no middlebox
// compatibility mode, raw public keys both ways).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include <gnutls/gnutls.h>

#include "net/endpoint_addr.h"

namespace qev::net::detail {

class TlsIdentity {
 public:
  static std::expected<TlsIdentity, std::string> make(std::span<const std::uint8_t, 32> secret);
  TlsIdentity(TlsIdentity&& o) noexcept;
  TlsIdentity& operator=(TlsIdentity&&) = delete;
  ~TlsIdentity();

  const PublicKey& public_key() const { return public_key_; }
  gnutls_certificate_credentials_t credentials() const { return cred_; }
  gnutls_priority_t priority() const { return priority_; }

 private:
  TlsIdentity() = default;
  PublicKey public_key_{};
  gnutls_certificate_credentials_t cred_ = nullptr;
  gnutls_priority_t priority_ = nullptr;
};

// The Ed25519 key inside a DER SubjectPublicKeyInfo, if that is what it is.
std::optional<PublicKey> ed25519_from_spki(const std::uint8_t* der, std::size_t len);

}  // namespace qev::net::detail
