/*
 * Reads and changes the environment through the C library, copying each view into a string first
 * because those calls need a terminating NUL.
 */
#include "platform/env.h"

#include <cstdlib>

#include "platform/env_os.h"

namespace qev::platform {

std::optional<std::string> env_var(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  // Copied because a later change to the environment may invalidate the pointer.
  return std::string(v);
}

bool set_checked_env_var(std::string_view name, std::string_view value) {
  return ::setenv(std::string(name).c_str(), std::string(value).c_str(), 1) == 0;
}

bool unset_checked_env_var(std::string_view name) {
  return ::unsetenv(std::string(name).c_str()) == 0;
}

}  // namespace qev::platform
