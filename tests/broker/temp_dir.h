// A fresh folder under the system's temporary folder, removed with its
// contents at the end of the scope.
#pragma once

#include <filesystem>
#include <string>

#include "platform/file_ops.h"

namespace qev::broker::testing {

class TempDir {
 public:
  TempDir() {
    auto made = platform::make_temp_dir("qev-broker-");
    if (made) path_ = *made;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace qev::broker::testing
