/*
 * Reads the limit on open descriptors, raises the soft value when it is below the hard one, and
 * returns what is then in force.
 */
#include "platform/descriptor_limit.h"

#include <errno.h>
#include <sys/resource.h>

namespace qev::platform {

std::expected<std::uint64_t, std::error_code> raise_descriptor_limit() {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return std::unexpected(std::error_code(errno, std::system_category()));
  }
  if (limit.rlim_cur != limit.rlim_max) {
    // Only the soft value changes in the copy; the hard one is passed back as read, so no
    // privilege is needed.
    struct rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
      return std::unexpected(std::error_code(errno, std::system_category()));
    }
    limit = raised;
  }
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

}  // namespace qev::platform
