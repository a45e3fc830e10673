// Text helpers shared by the store: UTF-8 checks and white-space trimming
// with the Unicode notion of white space.
#pragma once

#include <string>
#include <string_view>

namespace qev::store {

bool is_valid_utf8(std::string_view s);

// Decodes `s` as UTF-8, putting U+FFFD in place of each invalid sequence.
std::string utf8_lossy(std::string_view s);

// `s` without Unicode white space at either end. `s` must be valid UTF-8.
std::string_view trim_space(std::string_view s);

}  // namespace qev::store
