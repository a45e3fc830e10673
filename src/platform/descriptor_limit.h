// How many descriptors this process may hold open at once.
#pragma once

#include <cstdint>
#include <expected>
#include <system_error>

namespace qev::platform {

// Raises this process's soft limit on open descriptors to its hard limit, as
// a server holding several per client does (a broker holds about three per
// session). Programs it starts inherit the raised limit. Returns the soft
// limit now in force. Windows has no such limit: returns 0 and changes
// nothing.
std::expected<std::uint64_t, std::error_code> raise_descriptor_limit();

}  // namespace qev::platform
