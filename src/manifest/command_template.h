// Command templates: texts in which {key} stands for a value supplied when a
// session is prepared. There is no escape: every "{" opens a placeholder,
// closed by the first "}" after it; a lone "}" is plain text.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "manifest/runtime_error.h"

namespace qev::manifest {

// Keys match exactly, byte for byte.
using TemplateVars = std::map<std::string, std::string, std::less<>>;

// Replaces each placeholder with its value; values are inserted as they are,
// never expanded again. Fails with MissingSubstitution on an unclosed brace
// or a key without a value; `command` is the template.
std::expected<std::string, RuntimeError> expand_template(std::string_view text,
                                                         const TemplateVars& vars);

// Splits a command into words at white space outside double quotes. Quotes
// are dropped; "" alone is an empty word; an unclosed quote runs to the end.
// There is no escape character.
std::vector<std::string> split_command_words(std::string_view command);

// Splits, then expands each word. A failure carries the whole command. An
// empty command gives an empty list, not an error.
std::expected<std::vector<std::string>, RuntimeError> expand_command(std::string_view command,
                                                                     const TemplateVars& vars);

}  // namespace qev::manifest
