#include "platform/sha256.h"

#include <sodium.h>

namespace qev::platform {

// crypto_hash_sha256 needs no sodium_init: it uses no random source and no
// CPU-specific code chosen at start-up.
Sha256Digest sha256(std::string_view bytes) {
  Sha256Digest out;
  crypto_hash_sha256(out.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                     bytes.size());
  return out;
}

}  // namespace qev::platform
