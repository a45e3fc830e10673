/*
 * Runs one side of a password-authenticated key exchange. Starting hides a secret scalar's point
 * behind a password-derived one and keeps both scalars; finishing removes the peer's blinding,
 * multiplies by the kept scalar and hashes the result with the identities and both messages. The
 * two sides reach the same key only with the same password and the same identities in the same
 * order. A state serves one finish call, accepted or refused.
 */
#include "pairing/spake2.h"

#include <stdexcept>
#include <string_view>

#include <fmt/format.h>
#include <sodium.h>

#include "platform/big_endian.h"

namespace qev::pairing {
namespace {

using Point = std::array<std::uint8_t, crypto_core_ed25519_BYTES>;
// A point made from a secret scalar (x*B, w*M, K): wiped when it goes.
using SecretPoint = SecretArray<crypto_core_ed25519_BYTES>;
static_assert(crypto_core_ed25519_BYTES == 32 && crypto_core_ed25519_SCALARBYTES == 32);

// The room lp(b) takes.
constexpr std::size_t lp_size(std::size_t n) { return 4 + n; }

// Appends lp(b); `out` is sized for everything it will hold, so this
// cannot fail.
void lp(SecretBytes& out, std::span<const std::uint8_t> b) {
  // The length prefix keeps field borders in the hash: "ab" then "c" gives different bytes from
  // "a" then "bc".
  const auto len = platform::be32(static_cast<std::uint32_t>(b.size()));
  if (!out.append(len) || !out.append(b)) throw std::logic_error("SPAKE2 buffer sized too small");
}

std::span<const std::uint8_t> label_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// SHA-256 gives exactly the 32 bytes from_uniform reads. The result depends on the label alone, so
// changing a label breaks agreement with every peer using the old one.
Point point_from_label(std::string_view label) {
  std::array<std::uint8_t, crypto_hash_sha256_BYTES> h{};
  crypto_hash_sha256(h.data(), reinterpret_cast<const unsigned char*>(label.data()), label.size());
  Point p{};
  crypto_core_ed25519_from_uniform(p.data(), h.data());
  return p;
}

// Computed on first use and then shared; C++ makes this initialisation thread-safe.
const Point& point_m() {
  static const Point m = point_from_label("qev-core/spake2/ed25519/M");
  return m;
}
const Point& point_n() {
  static const Point n = point_from_label("qev-core/spake2/ed25519/N");
  return n;
}

}  // namespace

SecretArray<32> spake_password_scalar(std::span<const std::uint8_t> password) {
  // sodium_init returns 1 when already initialised, so only a negative result is a failure and
  // repeated calls are fine.
  if (sodium_init() < 0) throw std::runtime_error("libsodium failed to initialise");
  auto label = label_bytes("qev-core/spake2/password");
  // A 6-byte password needs 24 + 4 + 6 = 34 bytes. The label has a fixed length and so takes no
  // prefix.
  SecretBytes input(label.size() + lp_size(password.size()));
  if (!input.append(label)) throw std::logic_error("SPAKE2 buffer sized too small");
  lp(input, password);
  // Reducing 64 hash bytes rather than 32 leaves the scalar with negligible bias modulo L.
  SecretArray<64> wide;
  crypto_hash_sha512(wide.data(), input.bytes().data(), input.size());
  SecretArray<32> w;
  crypto_core_ed25519_scalar_reduce(w.data(), wide.data());
  return w;
}

// sodium_is_zero gives 1 for all-zero bytes, so one nonzero byte in either scalar counts as held.
// A moved-from state reports false, since moving wipes its arrays.
bool Spake2::holds_secret() const {
  return sodium_is_zero(scalar_.data(), scalar_.size()) == 0 || sodium_is_zero(w_.data(), w_.size()) == 0;
}

Spake2 Spake2::start(SpakeSide side, std::span<const std::uint8_t> password, std::span<const std::uint8_t> id_a,
                     std::span<const std::uint8_t> id_b) {
  if (sodium_init() < 0) throw std::runtime_error("libsodium failed to initialise");
  SecretArray<32> scalar;
  crypto_core_ed25519_scalar_random(scalar.data());  // never zero
  return start_with_scalar(side, password, id_a, id_b, scalar.span());
}

Spake2 Spake2::start_with_scalar(SpakeSide side, std::span<const std::uint8_t> password,
                                 std::span<const std::uint8_t> id_a, std::span<const std::uint8_t> id_b,
                                 std::span<const std::uint8_t, 32> scalar) {
  if (sodium_init() < 0) throw std::runtime_error("libsodium failed to initialise");
  Spake2 s;
  s.side_ = side;
  s.id_a_.assign(id_a.begin(), id_a.end());
  s.id_b_.assign(id_b.begin(), id_b.end());
  s.w_ = spake_password_scalar(password);
  {
    // The reduction reads 64 bytes, little-endian. The scalar fills the low half and the high half
    // stays zero, so its value is unchanged before reduction: L + 5 becomes 5.
    SecretArray<64> wide;
    std::copy(scalar.begin(), scalar.end(), wide.data());
    crypto_core_ed25519_scalar_reduce(s.scalar_.data(), wide.data());
  }
  // x*B and w*M are secrets though their sum is not: either one alone
  // gives the other, and w*M lets a guessed code be tested offline.
  SecretPoint base;
  // The noclamp form multiplies by the scalar as it is; clamping would change it and the two
  // sides' blinding would no longer cancel. An input of 0 or L reduces to zero and ends here.
  if (crypto_scalarmult_ed25519_base_noclamp(base.data(), s.scalar_.data()) != 0) {
    throw std::invalid_argument("SPAKE2 scalar is zero");
  }
  SecretPoint blind;
  const Point& mine = side == SpakeSide::kA ? point_m() : point_n();
  if (crypto_scalarmult_ed25519_noclamp(blind.data(), s.w_.data(), mine.data()) != 0) {
    // w = 0 mod L: the blinding term is the identity.
    blind.wipe();
    // The identity point encodes as 01 followed by 31 zero bytes, so adding it leaves base
    // unchanged.
    blind.data()[0] = 1;
  }
  s.own_[0] = side == SpakeSide::kA ? kSpakeSideA : kSpakeSideB;
  crypto_core_ed25519_add(s.own_.data() + 1, base.data(), blind.data());
  return s;
}

std::expected<SharedKey, std::string> Spake2::finish(std::span<const std::uint8_t> peer) {
  if (spent_) return std::unexpected(std::string("SPAKE2 state already used"));
  // Set before the message is looked at, so a refused message cannot be followed by a second try
  // on the same scalars.
  spent_ = true;
  // The scalars go however this ends, a refused message included.
  struct Spend {
    Spake2& s;
    ~Spend() {
      s.scalar_.wipe();
      s.w_.wipe();
    }
  } spend{*this};
  // Expecting the opposite side byte also refuses our own message sent back to us.
  std::uint8_t want = side_ == SpakeSide::kA ? kSpakeSideB : kSpakeSideA;
  if (peer.size() != kSpakeMessageLen) {
    return std::unexpected(fmt::format("SPAKE2 message is {} bytes, expected {}", peer.size(), kSpakeMessageLen));
  }
  if (peer[0] != want) {
    return std::unexpected(fmt::format("SPAKE2 message has side byte 0x{:02x}, expected 0x{:02x}", peer[0], want));
  }
  const std::uint8_t* their_point = peer.data() + 1;
  if (crypto_core_ed25519_is_valid_point(their_point) != 1) {
    return std::unexpected(std::string("SPAKE2 message is not a valid group element"));
  }
  // Unblind: their point minus w times their side's constant.
  const Point& theirs = side_ == SpakeSide::kA ? point_n() : point_m();
  SecretPoint blind;
  SecretPoint unblinded;
  SecretPoint k;
  bool ok = crypto_scalarmult_ed25519_noclamp(blind.data(), w_.data(), theirs.data()) == 0;
  if (ok) {
    ok = crypto_core_ed25519_sub(unblinded.data(), their_point, blind.data()) == 0;
  } else {
    // The multiplication failed because w is zero, so the peer's blinding was the identity and
    // there is nothing to subtract.
    std::copy(their_point, their_point + 32, unblinded.data());
    ok = true;
  }
  // A peer sending exactly w times its constant unblinds to the identity, which is refused here.
  if (!ok || crypto_scalarmult_ed25519_noclamp(k.data(), scalar_.data(), unblinded.data()) != 0) {
    return std::unexpected(std::string("SPAKE2 message gives a small-order shared point"));
  }
  // Both messages take 37 bytes each and K and w 36 each: 146 bytes, plus each identity with its
  // 4-byte prefix. A field added below must be counted here too, or lp throws.
  SecretBytes tt(lp_size(id_a_.size()) + lp_size(id_b_.size()) + 2 * lp_size(kSpakeMessageLen) +
                 lp_size(k.size()) + lp_size(w_.size()));
  lp(tt, id_a_);
  lp(tt, id_b_);
  // Side A's message goes first on both machines, so own_ and peer swap places by side.
  if (side_ == SpakeSide::kA) {
    lp(tt, own_);
    lp(tt, peer);
  } else {
    lp(tt, peer);
    lp(tt, own_);
  }
  lp(tt, k.span());
  lp(tt, w_.span());
  SharedKey key;
  crypto_hash_sha256(key.data(), tt.bytes().data(), tt.size());
  return key;
}

}  // namespace qev::pairing
