// What a machine or node id looks like in text: 64 lower-case hex digits.
#pragma once

#include <string>

namespace qev::store::testing {

inline bool is_hex64(const std::string& s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

}  // namespace qev::store::testing
