#include "platform/machine_guid.h"

#include <fstream>
#include <iterator>

namespace qev::platform {
namespace {

// The registry read this stands in for uses a 256-byte buffer; a source
// far larger than that is not an identifier.
constexpr std::streamsize kMaxBytes = 4096;

}  // namespace

std::optional<std::string> read_machine_guid_raw(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(kMaxBytes + 1, '\0');
  in.read(text.data(), kMaxBytes + 1);
  if (in.bad()) return std::nullopt;
  std::streamsize got = in.gcount();
  if (got > kMaxBytes) return std::nullopt;
  text.resize(static_cast<size_t>(got));
  return text;
}

}  // namespace qev::platform
