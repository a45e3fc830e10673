/*
 * Gives OwnedFd its POSIX close; a failing close goes unreported.
 */
#include "platform/owned_fd.h"

#include <unistd.h>

namespace qev::platform {

void close_handle(int fd) { ::close(fd); }

}  // namespace qev::platform
