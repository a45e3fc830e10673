#include "platform/stderr.h"

#include <algorithm>

#include "platform/win_util.h"

namespace qev::platform {

void write_stderr(std::string_view bytes) {
  HANDLE h = ::GetStdHandle(STD_ERROR_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  while (!bytes.empty()) {
    DWORD done = 0;
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1u << 30));
    if (!::WriteFile(h, bytes.data(), chunk, &done, nullptr) || done == 0) return;
    bytes.remove_prefix(done);
  }
}

}  // namespace qev::platform
