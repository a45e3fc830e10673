/*
 * Reads the DNS host name from Windows as wide text and narrows it.
 */
#include "platform/host_name.h"

#include "platform/win_util.h"

namespace qev::platform {

std::optional<std::string> host_name() {
  wchar_t buf[256];
  DWORD size = 256;
  if (!::GetComputerNameExW(ComputerNameDnsHostname, buf, &size)) return std::nullopt;
  // On success size no longer counts the terminating NUL.
  return win::narrow(std::wstring_view(buf, size));
}

}  // namespace qev::platform
