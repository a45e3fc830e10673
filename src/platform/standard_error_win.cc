/*
 * Feeds the standard error handle in pieces of at most 1 GiB, since WriteFile counts in a DWORD,
 * and gives up when a write fails or takes nothing.
 */
#include "platform/standard_error.h"

#include <algorithm>

#include "platform/win_util.h"

namespace qev::platform {

bool write_standard_error(std::string_view bytes) {
  HANDLE h = ::GetStdHandle(STD_ERROR_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return false;
  while (!bytes.empty()) {
    DWORD done = 0;
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1u << 30));
    if (!::WriteFile(h, bytes.data(), chunk, &done, nullptr) || done == 0) return false;
    bytes.remove_prefix(done);
  }
  return true;
}

}  // namespace qev::platform
