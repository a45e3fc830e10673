#include "pairing/spake2.h"

#include <stdexcept>
#include <string_view>

#include <fmt/format.h>
#include <sodium.h>

namespace qev::pairing {
namespace {

using Point = std::array<std::uint8_t, crypto_core_ed25519_BYTES>;

void lp(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> b) {
  auto n = static_cast<std::uint32_t>(b.size());
  out.push_back(static_cast<std::uint8_t>(n >> 24));
  out.push_back(static_cast<std::uint8_t>(n >> 16));
  out.push_back(static_cast<std::uint8_t>(n >> 8));
  out.push_back(static_cast<std::uint8_t>(n));
  out.insert(out.end(), b.begin(), b.end());
}

std::span<const std::uint8_t> label_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

Point point_from_label(std::string_view label) {
  std::array<std::uint8_t, crypto_hash_sha256_BYTES> h{};
  crypto_hash_sha256(h.data(), reinterpret_cast<const unsigned char*>(label.data()), label.size());
  Point p{};
  crypto_core_ed25519_from_uniform(p.data(), h.data());
  return p;
}

const Point& point_m() {
  static const Point m = point_from_label("qev-core/spake2/ed25519/M");
  return m;
}
const Point& point_n() {
  static const Point n = point_from_label("qev-core/spake2/ed25519/N");
  return n;
}

// Wipes a buffer of secret bytes when it goes.
struct Wiped {
  std::vector<std::uint8_t> bytes;
  ~Wiped() {
    if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
  }
};

}  // namespace

SecretArray<32> spake_password_scalar(std::span<const std::uint8_t> password) {
  if (sodium_init() < 0) throw std::runtime_error("libsodium failed to initialise");
  Wiped input;
  auto label = label_bytes("qev-core/spake2/password");
  input.bytes.assign(label.begin(), label.end());
  lp(input.bytes, password);
  SecretArray<64> wide;
  crypto_hash_sha512(wide.data(), input.bytes.data(), input.bytes.size());
  SecretArray<32> w;
  crypto_core_ed25519_scalar_reduce(w.data(), wide.data());
  return w;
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
    SecretArray<64> wide;
    std::copy(scalar.begin(), scalar.end(), wide.data());
    crypto_core_ed25519_scalar_reduce(s.scalar_.data(), wide.data());
  }
  Point base{};
  if (crypto_scalarmult_ed25519_base_noclamp(base.data(), s.scalar_.data()) != 0) {
    throw std::invalid_argument("SPAKE2 scalar is zero");
  }
  Point blind{};
  const Point& mine = side == SpakeSide::kA ? point_m() : point_n();
  if (crypto_scalarmult_ed25519_noclamp(blind.data(), s.w_.data(), mine.data()) != 0) {
    // w = 0 mod L: the blinding term is the identity.
    blind = Point{1};
  }
  s.own_[0] = side == SpakeSide::kA ? kSpakeSideA : kSpakeSideB;
  crypto_core_ed25519_add(s.own_.data() + 1, base.data(), blind.data());
  return s;
}

std::expected<SharedKey, std::string> Spake2::finish(std::span<const std::uint8_t> peer) {
  if (spent_) return std::unexpected(std::string("SPAKE2 state already used"));
  spent_ = true;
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
  SecretArray<32> blind;
  SecretArray<32> unblinded;
  SecretArray<32> k;
  bool ok = crypto_scalarmult_ed25519_noclamp(blind.data(), w_.data(), theirs.data()) == 0;
  if (ok) {
    ok = crypto_core_ed25519_sub(unblinded.data(), their_point, blind.data()) == 0;
  } else {
    std::copy(their_point, their_point + 32, unblinded.data());
    ok = true;
  }
  if (!ok || crypto_scalarmult_ed25519_noclamp(k.data(), scalar_.data(), unblinded.data()) != 0) {
    scalar_.wipe();
    return std::unexpected(std::string("SPAKE2 message gives a small-order shared point"));
  }
  Wiped tt;
  lp(tt.bytes, id_a_);
  lp(tt.bytes, id_b_);
  if (side_ == SpakeSide::kA) {
    lp(tt.bytes, own_);
    lp(tt.bytes, peer);
  } else {
    lp(tt.bytes, peer);
    lp(tt.bytes, own_);
  }
  lp(tt.bytes, k.span());
  lp(tt.bytes, w_.span());
  SharedKey key;
  crypto_hash_sha256(key.data(), tt.bytes.data(), tt.bytes.size());
  scalar_.wipe();
  w_.wipe();
  return key;
}

}  // namespace qev::pairing
