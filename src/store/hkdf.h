// HKDF-SHA-256 (RFC 5869) on libsodium's HMAC-SHA-256.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/sha256.h"

namespace qev::store {

using platform::Sha256Digest;

Sha256Digest hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message);

// PRK = HMAC(salt, ikm); an empty salt stands for 32 zero bytes.
Sha256Digest hkdf_extract(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm);
// T(1) | T(2) | ... cut to `length`; nothing when length > 255 * 32.
std::optional<std::vector<std::uint8_t>> hkdf_expand(std::span<const std::uint8_t, 32> prk,
                                                     std::span<const std::uint8_t> info,
                                                     std::size_t length);

}  // namespace qev::store
