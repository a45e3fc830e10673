/*
 * Words a failed thread start from the thread's label and the error's text.
 */
#include "broker/thread_body.h"

#include <fmt/format.h>

namespace qev::broker {

std::string thread_start_failed(std::string_view what, std::error_code ec) {
  return fmt::format("cannot start the {} thread: {}", what, ec.message());
}

}  // namespace qev::broker
