// Text between double quotes for a log line, an error message or a JSON
// string: '"', '\', line feed, carriage return and tab are written \" \\ \n
// \r \t, the other control bytes as the reader of that text expects, and
// every other byte as it is (UTF-8 passes through).
#pragma once

#include <string>
#include <string_view>

namespace qev::platform {

enum class ControlEscape {
  kHex,     // \x1b, DEL as \x7f (a name on a log line)
  kBraced,  // \0, \u{1b}, DEL as \u{7f} (a value in an error message)
  kJson,    // \u001b, DEL as it is (a JSON string)
};

std::string quoted_text(std::string_view text, ControlEscape style);

}  // namespace qev::platform
