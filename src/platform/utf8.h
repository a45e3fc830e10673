// UTF-8 helpers: well-formedness (no overlong forms, no surrogates, nothing
// above U+10FFFF), lossy decoding and trimming by the Unicode notion of
// white space.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qev::platform {

// Decodes the code point at the start of `text` and stores its length in
// `*size`; nothing when the bytes there are not well-formed UTF-8.
std::optional<char32_t> decode_utf8(std::string_view text, std::size_t* size);

bool is_valid_utf8(std::string_view text);

// `text` with each malformed sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view text);

// The White_Space property.
bool is_unicode_space(char32_t c);

// `text` without white space at either end; stops at malformed bytes.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace qev::platform
