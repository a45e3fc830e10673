// SPAKE2 over the Ed25519 group (prime-order subgroup of order L), on
// libsodium's group operations. Side A is the joining machine, side B the
// responder; both hold the same password and the same two identities.
//
// Constants. M and N are points whose discrete logarithms nobody knows:
//   M = from_uniform(SHA-256("qev-core/spake2/ed25519/M"))
//   N = from_uniform(SHA-256("qev-core/spake2/ed25519/N"))
// where from_uniform is crypto_core_ed25519_from_uniform (Elligator 2, then
// the cofactor cleared, so both lie in the prime-order subgroup).
//
// Password to scalar:
//   w = SHA-512("qev-core/spake2/password" || lp(password)) mod L
// with lp(x) = 4-byte big-endian length of x, then x. The password is used
// byte for byte, without any normalisation.
//
// Exchange (x, y random nonzero scalars from the operating system's source):
//   A sends 0x41 || X,  X = x*B + w*M
//   B sends 0x42 || Y,  Y = y*B + w*N
//   A computes K = x*(Y - w*N);  B computes K = y*(X - w*M)
// A received message must be 33 bytes with the other side's byte and a
// canonical point of the prime-order subgroup; a K of small order (the
// identity included) is refused.
//
// Shared key:
//   key = SHA-256(lp(idA) || lp(idB) || lp(msgA) || lp(msgB) || lp(K) || lp(w))
// where msgA and msgB are the whole 33-byte messages and K and w are 32
// bytes each (w little-endian).
//
// Every secret derived here (the scalars, x*B and w*M, the unblinded point,
// K, the hash input and the key) is wiped when it goes; the scalars as soon
// as finish returns, whatever it returns.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "pairing/secret.h"

namespace qev::pairing {

inline constexpr std::size_t kSpakeMessageLen = 33;
inline constexpr std::uint8_t kSpakeSideA = 0x41;
inline constexpr std::uint8_t kSpakeSideB = 0x42;

using SpakeMessage = std::array<std::uint8_t, kSpakeMessageLen>;
using SharedKey = SecretArray<32>;

enum class SpakeSide { kA, kB };

class Spake2 {
 public:
  // Draws the secret scalar and computes this side's message.
  static Spake2 start(SpakeSide side, std::span<const std::uint8_t> password, std::span<const std::uint8_t> id_a,
                      std::span<const std::uint8_t> id_b);
  // The same with a given scalar (32 bytes little-endian, reduced mod L
  // first): for tests that need fixed messages.
  static Spake2 start_with_scalar(SpakeSide side, std::span<const std::uint8_t> password,
                                  std::span<const std::uint8_t> id_a, std::span<const std::uint8_t> id_b,
                                  std::span<const std::uint8_t, 32> scalar);

  const SpakeMessage& message() const { return own_; }
  SpakeSide side() const { return side_; }

  // The shared key, or why the other side's message was refused. The
  // state is spent either way, and its scalars are wiped before this
  // returns.
  std::expected<SharedKey, std::string> finish(std::span<const std::uint8_t> peer_message);

  // Whether the secret scalars (x or y, and w) are still held: true from
  // start until finish.
  bool holds_secret() const;

 private:
  Spake2() = default;
  SpakeSide side_ = SpakeSide::kA;
  SecretArray<32> scalar_;  // x or y
  SecretArray<32> w_;
  SpakeMessage own_{};
  std::vector<std::uint8_t> id_a_;
  std::vector<std::uint8_t> id_b_;
  bool spent_ = false;
};

// The password scalar w, for tests of the map.
SecretArray<32> spake_password_scalar(std::span<const std::uint8_t> password);

}  // namespace qev::pairing
