/*
 * Turns a 32-byte Ed25519 seed into the GnuTLS credential and priority handles for TLS with raw
 * public keys. The public key is derived with libsodium, both keys are wrapped in fixed DER
 * prefixes, and GnuTLS loads them from memory; ed25519_from_spki undoes the public wrapping. The
 * identity owns both handles and frees them when destroyed.
 */
#include "net/tls_identity.h"

#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <sodium.h>

namespace qev::net::detail {
namespace {

// DER prefixes of an Ed25519 SubjectPublicKeyInfo and PKCS#8 private key;
// the 32 key bytes follow.
constexpr std::uint8_t kSpkiPrefix[] = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65,
                                        0x70, 0x03, 0x21, 0x00};
constexpr std::uint8_t kPkcs8Prefix[] = {0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06,
                                         0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};

// Each "-...-ALL" empties a category before the "+" entries fill it, so the order within the
// string matters.
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:-SIGN-ALL:+SIGN-EDDSA-ED25519:"
    "%DISABLE_TLS13_COMPAT_MODE:-CTYPE-ALL:+CTYPE-CLI-RAWPK:+CTYPE-SRV-RAWPK";

}  // namespace

std::optional<PublicKey> ed25519_from_spki(const std::uint8_t* der, std::size_t len) {
  // Exact match only: 12 prefix bytes plus 32 key bytes, 44 in all. The length is tested first, so
  // memcmp does not read past a short input.
  if (len != sizeof kSpkiPrefix + 32 || std::memcmp(der, kSpkiPrefix, sizeof kSpkiPrefix) != 0) {
    return std::nullopt;
  }
  PublicKey key;
  std::memcpy(key.data(), der + sizeof kSpkiPrefix, 32);
  return key;
}

std::expected<TlsIdentity, std::string> TlsIdentity::make(std::span<const std::uint8_t, 32> secret) {
  if (sodium_init() < 0) return std::unexpected(std::string("libsodium failed to initialise"));
  TlsIdentity id;
  std::uint8_t sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(id.public_key_.data(), sk, secret.data());
  // Only the public half is needed from here on; the PKCS#8 form below is built from the seed
  // itself.
  sodium_memzero(sk, sizeof sk);

  std::vector<std::uint8_t> spki(kSpkiPrefix, kSpkiPrefix + sizeof kSpkiPrefix);
  spki.insert(spki.end(), id.public_key_.begin(), id.public_key_.end());
  std::vector<std::uint8_t> p8(kPkcs8Prefix, kPkcs8Prefix + sizeof kPkcs8Prefix);
  p8.insert(p8.end(), secret.begin(), secret.end());

  int rv = gnutls_certificate_allocate_credentials(&id.cred_);
  if (rv == 0) {
    gnutls_datum_t spki_d{spki.data(), static_cast<unsigned>(spki.size())};
    gnutls_datum_t p8_d{p8.data(), static_cast<unsigned>(p8.size())};
    rv = gnutls_certificate_set_rawpk_key_mem(id.cred_, &spki_d, &p8_d, GNUTLS_X509_FMT_DER, nullptr,
                                              0, nullptr, 0, 0);
  }
  // Wiped before rv is looked at, so the copy of the seed is cleared on failure too.
  sodium_memzero(p8.data(), p8.size());
  // On an early return the destructor of id frees whatever was already allocated.
  if (rv != 0) return std::unexpected(fmt::format("TLS credential: {}", gnutls_strerror(rv)));
  rv = gnutls_priority_init(&id.priority_, kPriority, nullptr);
  if (rv != 0) return std::unexpected(fmt::format("TLS priorities: {}", gnutls_strerror(rv)));
  return id;
}

// Takes the handles and leaves null behind, so that each is freed once; the public key is copied
// and stays readable in the source.
TlsIdentity::TlsIdentity(TlsIdentity&& o) noexcept
    : public_key_(o.public_key_),
      cred_(std::exchange(o.cred_, nullptr)),
      priority_(std::exchange(o.priority_, nullptr)) {}

TlsIdentity::~TlsIdentity() {
  if (priority_) gnutls_priority_deinit(priority_);
  if (cred_) gnutls_certificate_free_credentials(cred_);
}

}  // namespace qev::net::detail
