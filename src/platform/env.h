// Environment variables, read where they are used.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qev::platform {

// The variable's value, or nothing when it is unset. Windows keeps values
// as UTF-16; they arrive as UTF-8, and one that is not valid UTF-16 (an
// unpaired surrogate) in the generalized form WTF-8, which is not valid
// UTF-8: a caller that checks is_valid_utf8 treats it as not valid Unicode,
// as it treats bytes that are not UTF-8 on POSIX systems.
std::optional<std::string> env_var(std::string_view name);

// The value when it is set and not empty.
std::optional<std::string> env_nonempty(std::string_view name);

// Sets the variable for this process (and the children it starts later),
// an empty value included (Windows: a WTF-8 value as the UTF-16 it stands
// for); false when the name is empty or holds '=' or a
// NUL byte, or the system refuses. Not safe while another thread reads the
// environment: for tests and start-up.
bool set_env_var(std::string_view name, std::string_view value);
// Removes the variable; false only for a name that cannot be one.
bool unset_env_var(std::string_view name);

}  // namespace qev::platform
