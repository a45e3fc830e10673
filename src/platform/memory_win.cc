#include "platform/memory.h"

namespace qev::platform {

// The Windows heap keeps freed blocks for reuse on its own.
void keep_freed_memory(std::size_t) {}

std::optional<std::size_t> heap_in_use() { return std::nullopt; }

}  // namespace qev::platform
