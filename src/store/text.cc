/*
 * Checks, repairs and trims UTF-8. decode_at is the one decoder behind the three public functions:
 * it moves the index past a whole valid sequence and leaves it alone on a bad one, so each caller
 * decides how to go on. is_valid_utf8 gives up, utf8_lossy substitutes and skips, and trim_space
 * stops trimming.
 */
#include "store/text.h"

#include <cstdint>
#include <optional>

namespace qev::store {
namespace {

// Decodes the sequence at s[i], advancing i past it; nothing when invalid
// (then i is left alone).
std::optional<char32_t> decode_at(std::string_view s, size_t& i) {
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  uint8_t b0 = b(i);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  size_t len;
  char32_t cp;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  if (i + len > s.size()) return std::nullopt;
  for (size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return std::nullopt;
    // Each continuation byte adds six bits: for E2 82 AC, `cp` goes from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // `min` refuses overlong forms: C0 80 decodes to 0, below 0x80. Surrogates and values past the
  // end of Unicode are refused too.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  i += len;
  return cp;
}

bool is_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (!decode_at(s, i)) return false;
  }
  return true;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t start = i;
    if (decode_at(s, i)) {
      out.append(s.substr(start, i - start));
      continue;
    }
    // For E2 82 41 one mark replaces the first two bytes, and 41 is then decoded on its own as
    // `A`.
    out.append("\xEF\xBF\xBD");
    // Skip the lead byte and the continuation bytes that follow it.
    ++i;
    while (i < s.size() && (static_cast<uint8_t>(s[i]) & 0xC0) == 0x80 && i - start < 4) ++i;
  }
  return out;
}

std::string_view trim_space(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t i = begin;
    auto c = decode_at(s, i);
    if (!c || !is_space(*c)) break;
    begin = i;
  }
  size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the last sequence.
    size_t start = end - 1;
    while (start > begin && (static_cast<uint8_t>(s[start]) & 0xC0) == 0x80) --start;
    size_t i = start;
    auto c = decode_at(s, i);
    // `i != end` catches a step back that landed on a sequence ending short of `end`, as with a
    // stray 80 after `A`.
    if (!c || i != end || !is_space(*c)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

}  // namespace qev::store
