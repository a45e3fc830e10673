// Small UTF-8 helpers for text that comes from translation binaries.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace qev::term {

// Whether `text` is well-formed UTF-8 (no overlong forms, no surrogates).
bool is_valid_utf8(std::string_view text);

// Decodes the code point at the start of `text`; its length in `*size`.
// Nothing when the bytes there are not well-formed UTF-8.
std::optional<char32_t> decode_utf8(std::string_view text, std::size_t* size);

// Removes Unicode white space (the White_Space property) from both ends.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace qev::term
