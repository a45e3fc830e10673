// Lowercase hexadecimal text for bytes, and back.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qev::platform {

// Two characters per byte, high half first, from "0123456789abcdef".
std::string hex_lower(std::span<const uint8_t> bytes);

// Decodes hex text of either case; nothing for an odd length or a character
// that is no hex digit.
std::optional<std::vector<uint8_t>> decode_hex(std::string_view text);

// `text` with ASCII letters in lower case. Keys in hex are compared as text
// (roster members, tombstones): one key written in either case must match
// itself, so received and stored keys pass through this when decoded.
std::string lower_ascii(std::string text);

}  // namespace qev::platform
