// Text helpers (internal). UTF-8 is read leniently: a malformed byte never
// fails and counts as one character of its own.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qev::manifest::text {

// The byte length of the character that starts at `text[at]`.
std::size_t char_length(std::string_view text, std::size_t at);

// The character that starts at `text[at]`, and its byte length; a malformed
// byte decodes as U+FFFD of length 1.
char32_t decode_char(std::string_view text, std::size_t at, std::size_t& length);

// The Unicode White_Space property.
bool is_white_space(char32_t c);

// True when the text is empty or holds only white space.
bool is_blank(std::string_view text);

// The first `count` characters of the text (all of it when shorter).
std::string_view first_chars(std::string_view text, std::size_t count);

// The text between double quotes, with quotes, backslashes and control
// characters escaped, as error texts quote it.
std::string quoted(std::string_view text);

}  // namespace qev::manifest::text
