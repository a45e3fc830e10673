/*
 * Turns the stored int back into a HANDLE and closes it.
 */
#include "platform/owned_fd.h"

#include "platform/win_util.h"

namespace qev::platform {

void close_handle(int fd) { ::CloseHandle(win::handle_of(fd)); }

}  // namespace qev::platform
