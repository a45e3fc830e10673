// A fresh folder under the system's temporary folder, removed with its
// contents at the end of the scope (what is still being renamed in it, as
// the broker's status updates may be, is left).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/file_ops.h"

namespace qev::testing {

class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "qev-test-") {
    auto made = platform::make_temp_dir(prefix);
    EXPECT_TRUE(made) << made.error().message();
    if (made) path_ = *made;
  }
  ~TempDir() {
    if (!path_.empty()) (void)platform::remove_tree(path_);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace qev::testing
