/*
 * Builds the quoted form in one pass over the bytes; the style matters only for DEL and for
 * control bytes without a short escape.
 */
#include "platform/quoted_text.h"

#include <fmt/format.h>

namespace qev::platform {

std::string quoted_text(std::string_view text, ControlEscape style) {
  std::string out = "\"";
  // Unsigned, so that a UTF-8 byte such as 0xc3 compares as 195 and not as a negative number below
  // 0x20.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c >= 0x20 && (c != 0x7f || style == ControlEscape::kJson)) {
          out += static_cast<char>(c);
        } else if (style == ControlEscape::kHex) {
          out += fmt::format("\\x{:02x}", c);
        } else if (style == ControlEscape::kJson) {
          out += fmt::format("\\u{:04x}", c);
        } else if (c == 0) {
          out += "\\0";
        } else {
          out += fmt::format("\\u{{{:x}}}", c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace qev::platform
