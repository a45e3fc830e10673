/*
 * Derives keys with HMAC-SHA-256: extract condenses the input into a 32-byte PRK through
 * hmac_sha256, and expand stretches a PRK to the length the caller asks for. Each HMAC state is
 * wiped as soon as its tag is out; the returned bytes are the caller's to wipe.
 */
#include "store/hkdf.h"

#include <sodium.h>

#include <algorithm>

namespace qev::store {

Sha256Digest hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message) {
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, key.data(), key.size());
  crypto_auth_hmacsha256_update(&st, message.data(), message.size());
  Sha256Digest out{};
  crypto_auth_hmacsha256_final(&st, out.data());
  sodium_memzero(&st, sizeof st);
  return out;
}

Sha256Digest hkdf_extract(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm) {
  static constexpr std::array<std::uint8_t, 32> kZeroSalt{};
  if (salt.empty()) salt = kZeroSalt;
  return hmac_sha256(salt, ikm);
}

std::optional<std::vector<std::uint8_t>> hkdf_expand(std::span<const std::uint8_t, 32> prk,
                                                     std::span<const std::uint8_t> info,
                                                     std::size_t length) {
  // The block counter is one byte, so it can number 255 blocks, 8160 bytes in all.
  if (length > 255 * 32) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(length);
  Sha256Digest t{};
  std::size_t t_len = 0;
  for (std::uint8_t counter = 1; out.size() < length; ++counter) {
    crypto_auth_hmacsha256_state st;
    crypto_auth_hmacsha256_init(&st, prk.data(), prk.size());
    // t_len is 0 in the first round, so T(1) covers info and counter alone.
    crypto_auth_hmacsha256_update(&st, t.data(), t_len);
    crypto_auth_hmacsha256_update(&st, info.data(), info.size());
    crypto_auth_hmacsha256_update(&st, &counter, 1);
    crypto_auth_hmacsha256_final(&st, t.data());
    sodium_memzero(&st, sizeof st);
    t_len = t.size();
    // Length 40 takes 32 bytes, then min(32, 40 - 32) = 8.
    std::size_t take = std::min(t.size(), length - out.size());
    out.insert(out.end(), t.begin(), t.begin() + static_cast<std::ptrdiff_t>(take));
  }
  sodium_memzero(t.data(), t.size());
  return out;
}

}  // namespace qev::store
