// A temporary folder removed with everything in it when it goes out of
// scope; a failure to remove it is ignored.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace qev::scenarios {

class TempDir {
 public:
  static std::expected<TempDir, std::string> make();
  TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  TempDir& operator=(TempDir&&) = delete;
  ~TempDir();

  const std::filesystem::path& path() const { return path_; }

 private:
  explicit TempDir(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

}  // namespace qev::scenarios
