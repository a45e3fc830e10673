// What the local socket's POSIX and Windows sources share.
#include "platform/local_socket.h"

#include <cerrno>

namespace qev::platform {

// Both sources report failures with errno values (Windows errors are
// mapped to them), so one list serves both.
bool accept_failure_is_transient(const SocketError& error) {
  switch (error.code) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case EAGAIN:
      return true;
    default:
      return false;
  }
}

}  // namespace qev::platform
