// The name this machine goes by on the network.
#pragma once

#include <optional>
#include <string>

namespace qev::platform {

// POSIX: gethostname(2). Nothing when it cannot be read. Not trimmed.
std::optional<std::string> host_name();

}  // namespace qev::platform
