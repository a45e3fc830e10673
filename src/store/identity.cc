/*
 * Makes and checks Ed25519 keys with libsodium, and reports a secret key file that is open to
 * others. A new identity is a random seed put through the same derivation as a given secret.
 * Public keys that arrive as hex or raw bytes become a PublicIdentity only after the point check.
 */
#include "store/identity.h"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "platform/file_ops.h"
#include "platform/hex.h"

namespace qev::store {
namespace {

// The static is initialised once, even when several threads arrive together. sodium_init gives 1
// if it had already run, so only a negative result is a failure.
void ensure_sodium() {
  static const bool ready = [] {
    if (sodium_init() < 0) {
      std::fputs("libsodium could not be initialised\n", stderr);
      std::abort();
    }
    return true;
  }();
  (void)ready;
}

}  // namespace

std::string IdentityError::message() const {
  switch (kind) {
    case Kind::kBadHex:
      return "invalid hex";
    case Kind::kBadLength:
      return fmt::format("bad length: expected {} bytes, got {}", expected, got);
    case Kind::kBadPublicKey:
      break;
  }
  return "invalid ed25519 public key";
}

// With copying and the destructor declared there is no implicit move: moving a key copies it, and
// the source still wipes its own bytes.
IdentityKey::IdentityKey(const IdentityKey& other)
    : secret_key_(other.secret_key_), public_(other.public_) {}

IdentityKey& IdentityKey::operator=(const IdentityKey& other) {
  secret_key_ = other.secret_key_;
  public_ = other.public_;
  return *this;
}

IdentityKey::~IdentityKey() { sodium_memzero(secret_key_.data(), secret_key_.size()); }

SecretBytes IdentityKey::secret_bytes() const {
  SecretBytes out;
  std::copy_n(secret_key_.begin(), out.size(), out.begin());
  return out;
}

IdentityKey generate_identity() {
  ensure_sodium();
  SecretBytes seed;
  randombytes_buf(seed.data(), seed.size());
  IdentityKey key = identity_from_secret(seed);
  // The key holds its own copy of the seed, so the local one can go.
  sodium_memzero(seed.data(), seed.size());
  return key;
}

IdentityKey identity_from_secret(std::span<const uint8_t, kSecretKeyBytes> secret) {
  ensure_sodium();
  IdentityKey key;
  crypto_sign_seed_keypair(key.public_.data(), key.secret_key_.data(), secret.data());
  return key;
}

std::expected<PublicIdentity, IdentityError> public_identity_from_bytes(
    std::span<const uint8_t, kPublicKeyBytes> bytes) {
  ensure_sodium();
  // Refuses non-canonical encodings, points off the curve and points of
  // small or mixed order, which would let a peer pose under many keys.
  if (crypto_core_ed25519_is_valid_point(bytes.data()) != 1) {
    return std::unexpected(IdentityError::bad_public_key());
  }
  PublicKeyBytes b;
  std::copy(bytes.begin(), bytes.end(), b.begin());
  return PublicIdentity(b);
}

std::expected<PublicIdentity, IdentityError> public_identity_from_hex(std::string_view text) {
  auto bytes = platform::decode_hex(text);
  if (!bytes) return std::unexpected(IdentityError::bad_hex());
  // Must come before the fixed-size span is built, which needs exactly 32 bytes. 62 digits give
  // "expected 32 bytes, got 31".
  if (bytes->size() != kPublicKeyBytes) {
    return std::unexpected(IdentityError::bad_length(kPublicKeyBytes, bytes->size()));
  }
  return public_identity_from_bytes(
      std::span<const uint8_t, kPublicKeyBytes>(bytes->data(), kPublicKeyBytes));
}

std::optional<std::string> exposed_key_file(const std::filesystem::path& path) {
  auto open = platform::open_to_others(path);
  if (!open) {
    // A missing file exposes nothing. Other failures are reported, so a file whose permissions
    // cannot be checked does not pass as private.
    if (open.error() == std::errc::no_such_file_or_directory) return std::nullopt;
    return fmt::format("{}: {}", path.string(), open.error().message());
  }
  if (!*open) return std::nullopt;
  platform::FileMode mode = 0;
  (void)platform::file_mode(path, mode);
  return fmt::format(
      "{}: a secret key that others than its owner may read or change (mode {:04o}); make it "
      "private (chmod 600) or remove it for a new one",
      path.string(), mode);
}

}  // namespace qev::store
