/*
 * Walks UTF-8 text one character at a time and escapes text for error messages. Character lengths
 * all come from decode_char, so the helpers agree on where characters begin.
 */
#include "manifest/text.h"

#include <fmt/format.h>

#include "platform/utf8.h"

namespace qev::manifest::text {

char32_t decode_char(std::string_view text, std::size_t at, std::size_t& length) {
  constexpr char32_t kReplacement = 0xFFFD;
  length = 1;
  auto c = platform::decode_utf8(text.substr(at), &length);
  return c ? *c : kReplacement;
}

std::size_t char_length(std::string_view text, std::size_t at) {
  std::size_t length = 1;
  decode_char(text, at, length);
  return length;
}

bool is_white_space(char32_t c) { return platform::is_unicode_space(c); }

bool is_blank(std::string_view text) {
  // `at` advances by whole characters and so stays on a boundary; empty text skips the loop and
  // counts as blank.
  for (std::size_t at = 0; at < text.size();) {
    std::size_t length = 1;
    if (!is_white_space(decode_char(text, at, length))) return false;
    at += length;
  }
  return true;
}

std::string_view first_chars(std::string_view text, std::size_t count) {
  std::size_t at = 0;
  // Counts characters but cuts at a byte offset: one character of "éa" is two bytes.
  for (std::size_t n = 0; n < count && at < text.size(); ++n) at += char_length(text, at);
  return text.substr(0, at);
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        // Without the cast, a signed char would make UTF-8 bytes from 0x80 up negative and escape
        // them too.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace qev::manifest::text
