/*
 * Builds the text that reports a failed thread start, ending in the error code's own message.
 */
#include "platform/guarded_thread.h"

#include <fmt/format.h>

namespace qev::platform {

std::string thread_start_failed(std::string_view what, std::error_code ec) {
  return fmt::format("cannot start the {} thread: {}", what, ec.message());
}

}  // namespace qev::platform
