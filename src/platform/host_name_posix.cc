#include <unistd.h>

#include <array>

#include "platform/host_name.h"

namespace qev::platform {

std::optional<std::string> host_name() {
  // Host names are at most 64 bytes on Linux (255 by POSIX); one more keeps
  // a terminating NUL even when a longer name was cut to fit.
  std::array<char, 257> buf{};
  if (::gethostname(buf.data(), buf.size() - 1) != 0) return std::nullopt;
  return std::string(buf.data());
}

}  // namespace qev::platform
