#include "platform/machine_guid.h"

#include "platform/win_util.h"

namespace qev::platform {

// The registry value, read into a zeroed buffer of 128 UTF-16 units whose
// size is given as 256 bytes; any failure (no key or value, another type, no
// access, a value too long) gives nothing. `path` is the Linux source.
std::optional<std::string> read_machine_guid_raw(const std::filesystem::path&) {
  wchar_t buf[128] = {};
  DWORD size = sizeof buf;
  LSTATUS rc = ::RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography",
                              L"MachineGuid", RRF_RT_REG_SZ, nullptr, buf, &size);
  if (rc != ERROR_SUCCESS) return std::nullopt;
  size_t units = size < 2 ? 0 : size / 2 - 1;
  if (units > 128) units = 128;
  // WideCharToMultiByte puts U+FFFD for invalid sequences; trimming is the
  // caller's.
  return win::narrow(std::wstring_view(buf, units));
}

}  // namespace qev::platform
