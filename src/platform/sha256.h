// SHA-256 (FIPS 180-4) of a byte string. POSIX systems compute it with
// libsodium; Windows with the system's own CNG provider (bcrypt).
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace qev::platform {

using Sha256Digest = std::array<std::uint8_t, 32>;

// Never fails. The Windows provider reports failures only for bad arguments
// or a broken system; should one happen, the process ends with a line on
// standard error rather than go on with a wrong digest.
Sha256Digest sha256(std::string_view bytes);

}  // namespace qev::platform
