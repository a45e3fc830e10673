// The system's side of env.h, for env.cc. Internal to src/platform.
#pragma once

#include <string_view>

namespace qev::platform {

// As set_env_var and unset_env_var, for a name and value already found
// usable (a name not empty, without '=' or NUL; a value without NUL).
bool set_checked_env_var(std::string_view name, std::string_view value);
bool unset_checked_env_var(std::string_view name);

}  // namespace qev::platform
