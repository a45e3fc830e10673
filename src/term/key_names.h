// Key names (as a translation binary sends them) to the bytes a terminal
// program receives for that key. Pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qev::term {

// "enter", "ctrl+c", "PgUp", a single character, ...; nothing for a name
// that is not recognised.
std::optional<std::string> parse_key_name(std::string_view name);

// The control byte for what follows a "ctrl+" or "c-" prefix (lower case):
// a letter, "space", or one of @ [ \ ] ^ _ ?.
std::optional<char> ctrl_byte(std::string_view rest);

}  // namespace qev::term
