/*
 * Succeeds with 0 without asking the system for anything.
 */
#include "platform/descriptor_limit.h"

namespace qev::platform {

std::expected<std::uint64_t, std::error_code> raise_descriptor_limit() { return 0; }

}  // namespace qev::platform
