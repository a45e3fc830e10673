// The node's Ed25519 identity: the signing key and the public key that
// names the node on the network (its text form: 64 lowercase hex digits).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/hex.h"

namespace qev::store {

inline constexpr size_t kSecretKeyBytes = 32;
inline constexpr size_t kPublicKeyBytes = 32;

using SecretBytes = std::array<uint8_t, kSecretKeyBytes>;
using PublicKeyBytes = std::array<uint8_t, kPublicKeyBytes>;

struct IdentityError {
  enum class Kind { kBadHex, kBadLength, kBadPublicKey };
  Kind kind;
  size_t expected = 0;  // kBadLength only
  size_t got = 0;

  static IdentityError bad_hex() { return {Kind::kBadHex}; }
  static IdentityError bad_length(size_t expected, size_t got) {
    return {Kind::kBadLength, expected, got};
  }
  static IdentityError bad_public_key() { return {Kind::kBadPublicKey}; }

  // "invalid hex", "bad length: expected {} bytes, got {}",
  // "invalid ed25519 public key"
  std::string message() const;
  bool operator==(const IdentityError&) const = default;
};

// An Ed25519 public key known to be a valid point of the main subgroup:
// small-order and mixed-order encodings are refused.
class PublicIdentity {
 public:
  const PublicKeyBytes& bytes() const { return bytes_; }
  bool operator==(const PublicIdentity&) const = default;

 private:
  friend std::expected<PublicIdentity, IdentityError> public_identity_from_bytes(
      std::span<const uint8_t, kPublicKeyBytes> bytes);
  friend class IdentityKey;
  explicit PublicIdentity(const PublicKeyBytes& b) : bytes_(b) {}
  PublicKeyBytes bytes_;
};

// An Ed25519 signing key; its secret is wiped from memory when it goes.
class IdentityKey {
 public:
  IdentityKey(const IdentityKey& other);
  IdentityKey& operator=(const IdentityKey& other);
  ~IdentityKey();

  // The 32-byte seed (RFC 8032 secret key).
  SecretBytes secret_bytes() const;
  PublicIdentity public_identity() const { return PublicIdentity(public_); }

 private:
  friend IdentityKey identity_from_secret(std::span<const uint8_t, kSecretKeyBytes> secret);
  IdentityKey() = default;
  std::array<uint8_t, 64> secret_key_{};  // libsodium's form: seed then public key
  PublicKeyBytes public_{};
};

// A key from the operating system's random source. Aborts the process when
// that source fails (libsodium's own policy), as no key is better than a
// guessable one.
IdentityKey generate_identity();
// The same secret always gives the same key.
IdentityKey identity_from_secret(std::span<const uint8_t, kSecretKeyBytes> secret);

inline SecretBytes secret_bytes(const IdentityKey& key) { return key.secret_bytes(); }
inline PublicIdentity public_identity(const IdentityKey& key) { return key.public_identity(); }

std::expected<PublicIdentity, IdentityError> public_identity_from_bytes(
    std::span<const uint8_t, kPublicKeyBytes> bytes);
// 64 hex digits of either case: BadHex, BadLength (in bytes) or BadPublicKey.
std::expected<PublicIdentity, IdentityError> public_identity_from_hex(std::string_view text);

// Why the file at `path`, which holds a secret key, must not be used as it
// is: anyone but its owner may read or change it (on POSIX systems a group
// or other permission bit, as ssh refuses a private key). Nothing when it
// is private to its owner or does not exist; the text names the file and
// what to do.
std::optional<std::string> exposed_key_file(const std::filesystem::path& path);

inline const PublicKeyBytes& public_key_bytes(const PublicIdentity& id) { return id.bytes(); }
inline std::string public_key_hex(const PublicIdentity& id) { return platform::hex_lower(id.bytes()); }

}  // namespace qev::store
