// Base64 with the standard alphabet and "=" padding, strict both ways: the
// encoder writes the canonical text and the decoder accepts nothing else
// (padding present and complete, no other characters, zero unused bits).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace qev::wire {

// Length of the text for `n` bytes.
constexpr size_t base64_encoded_size(size_t n) { return (n + 2) / 3 * 4; }

std::string base64_encode(std::string_view bytes);
std::string base64_encode(std::span<const std::uint8_t> bytes);

// Appends the text for `bytes` to `out`.
void base64_append(std::string& out, std::string_view bytes);

// The bytes of a canonical base64 text, or why it is not one, e.g.
// "Invalid symbol 32, offset 4." or "Invalid padding".
std::expected<std::string, std::string> base64_decode(std::string_view text);

}  // namespace qev::wire
