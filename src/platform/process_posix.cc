#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "platform/process.h"

namespace qev::platform {

uint32_t current_process_id() { return static_cast<uint32_t>(::getpid()); }

std::string current_user() { return std::to_string(::geteuid()); }

bool process_alive(uint32_t pid) {
  // kill(0, ...) and negative ids address process groups: never ask about those.
  if (pid == 0 || pid > static_cast<uint32_t>(INT_MAX)) return true;
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno != ESRCH;
}

}  // namespace qev::platform
