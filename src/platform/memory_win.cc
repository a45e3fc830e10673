#include "platform/memory.h"

namespace qev::platform {

// The Windows heap keeps freed blocks for reuse on its own.
void keep_freed_memory(std::size_t) {}

}  // namespace qev::platform
