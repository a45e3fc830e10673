/*
 * Walks UTF-8 text one code point at a time, with decode_utf8 deciding what is well formed.
 * Validation, lossy conversion and trimming call it and then drop the number of bytes it stored.
 * It stores that size only on success, so a caller must test the result before using it.
 */
#include "platform/utf8.h"

#include <cstdint>

namespace qev::platform {

std::optional<char32_t> decode_utf8(std::string_view text, std::size_t* size) {
  if (text.empty()) return std::nullopt;
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  std::uint8_t b0 = byte(0);
  std::size_t len;
  char32_t cp;
  char32_t min;
  if (b0 < 0x80) {
    *size = 1;
    return b0;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  if (text.size() < len) return std::nullopt;
  for (std::size_t i = 1; i < len; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (byte(i) & 0x3F);
  }
  // The bit patterns alone let these through: C0 80 gives 0, below the two-byte minimum 0x80, and
  // ED A0 80 gives the surrogate 0xD800.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  *size = len;
  return cp;
}

bool is_valid_utf8(std::string_view text) {
  while (!text.empty()) {
    std::size_t n;
    if (!decode_utf8(text, &n)) return false;
    text.remove_prefix(n);
  }
  return true;
}

namespace {

// Length of the maximal ill-formed subpart at the start of `text` (at least
// one byte): the lead byte and the continuation bytes that could still have
// completed it. Each such subpart becomes one U+FFFD.
std::size_t ill_formed_length(std::string_view text) {
  auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
  std::uint8_t b = byte(0);
  std::size_t need;
  std::uint8_t lo = 0x80, hi = 0xBF;  // range of the second byte
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 2;
    // The narrowed second-byte ranges shut out overlong forms, surrogates and values above
    // U+10FFFF: E0 80 counts as length 1, since 80 is below A0.
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 3;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  std::size_t k = 1;
  for (std::size_t n = 0; n < need && k < text.size(); ++n, ++k) {
    std::uint8_t first = n == 0 ? lo : 0x80, last = n == 0 ? hi : 0xBF;
    if (byte(k) < first || byte(k) > last) break;
  }
  // For E2 82 41 the loop stops at 41 and the length is 2, so the 41 is decoded next as a
  // character of its own.
  return k;
}

}  // namespace

std::string utf8_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    std::size_t n;
    if (decode_utf8(text, &n)) {
      out.append(text.substr(0, n));
    } else {
      out.append("\xEF\xBF\xBD");
      n = ill_formed_length(text);
    }
    text.remove_prefix(n);
  }
  return out;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode_space(std::string_view text) {
  while (!text.empty()) {
    std::size_t n;
    auto cp = decode_utf8(text, &n);
    if (!cp || !is_unicode_space(*cp)) break;
    text.remove_prefix(n);
  }
  // Trailing: step back over continuation bytes to the last code point.
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    // At most three steps back, since a code point has at most four bytes; after a longer run of
    // continuation bytes the decode below fails and trimming ends.
    while (start > 0 && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80 &&
           text.size() - start < 4) {
      --start;
    }
    std::size_t n;
    auto cp = decode_utf8(text.substr(start), &n);
    // The code point must end exactly where the text does: in 41 20 80 the space at index 1
    // decodes with n = 1, but 1 + 1 is not 3, so the stray 80 stops the trim.
    if (!cp || start + n != text.size() || !is_unicode_space(*cp)) break;
    text.remove_suffix(n);
  }
  return text;
}

}  // namespace qev::platform
