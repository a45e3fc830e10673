#include "store/read_file.h"

#include <cerrno>
#include <cstdio>
#include <memory>

namespace qev::store {

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path) {
  // "e": O_CLOEXEC, so a child spawned meanwhile does not inherit it.
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "rbe"), &std::fclose);
  if (!f) return std::unexpected(std::error_code(errno, std::generic_category()));
  std::string out;
  char buf[16384];
  for (;;) {
    size_t n = std::fread(buf, 1, sizeof buf, f.get());
    out.append(buf, n);
    if (n < sizeof buf) break;
  }
  if (std::ferror(f.get())) {
    // EISDIR and the like show up here rather than at fopen.
    int err = errno ? errno : EIO;
    return std::unexpected(std::error_code(err, std::generic_category()));
  }
  return out;
}

}  // namespace qev::store
