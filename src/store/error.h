// The failure of a store operation that touches the file system.
#pragma once

#include <string>
#include <system_error>
#include <utility>

namespace qev::store {

struct IoError {
  std::error_code code;
  // A text of our own, shown in place of the code's description.
  std::string text;

  static IoError from(std::error_code code) { return {code, {}}; }
  static IoError with_text(std::errc code, std::string text) {
    return {std::make_error_code(code), std::move(text)};
  }

  std::string message() const { return text.empty() ? code.message() : text; }
};

}  // namespace qev::store
