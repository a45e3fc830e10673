// The process's standard error as a byte sink.
#pragma once

#include <string_view>

namespace qev::platform {

// Writes all of `bytes` to standard error, waiting as long as that takes.
// False when a write fails (the rest is then dropped). Interrupted writes
// are retried.
bool write_standard_error(std::string_view bytes);

}  // namespace qev::platform
