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
    // The broker's status updates may still be renaming files in it.
    if (!path_.empty()) (void)platform::remove_tree(path_);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace qev::broker::testing
