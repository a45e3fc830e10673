// Environment variables, read where they are used.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qev::platform {

// The variable's value, or nothing when it is unset.
std::optional<std::string> env_var(std::string_view name);

// The value when it is set and not empty.
std::optional<std::string> env_nonempty(std::string_view name);

}  // namespace qev::platform
