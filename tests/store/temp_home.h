// Test helpers: a fresh temporary folder, removed at the end, and a fixture
// that points QEV_HOME at one (restoring the variables it touches).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace qev::store::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qev-store-XXXXXX").string();
    char* made = ::mkdtemp(tmpl.data());
    if (made != nullptr) path_ = made;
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

// Remembers the given variables and puts them back when it goes.
class EnvGuard {
 public:
  static constexpr std::array<const char*, 6> kNames{
      "QEV_HOME", "LOCALAPPDATA", "USERPROFILE", "XDG_DATA_HOME", "HOME", "COMPUTERNAME"};
  EnvGuard() {
    for (size_t i = 0; i < kNames.size(); ++i) {
      const char* v = ::getenv(kNames[i]);
      if (v != nullptr) saved_[i] = v;
    }
  }
  ~EnvGuard() {
    for (size_t i = 0; i < kNames.size(); ++i) {
      if (saved_[i]) {
        ::setenv(kNames[i], saved_[i]->c_str(), 1);
      } else {
        ::unsetenv(kNames[i]);
      }
    }
  }

 private:
  std::array<std::optional<std::string>, kNames.size()> saved_;
};

class TempHomeTest : public ::testing::Test {
 protected:
  TempHomeTest() { ::setenv("QEV_HOME", home().c_str(), 1); }
  const std::filesystem::path& home() const { return dir_.path(); }
  std::filesystem::path identity() const { return home() / "identity"; }

 private:
  EnvGuard env_;
  TempDir dir_;
};

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void spit(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// The names in `dir`, for checking that nothing stray was left behind.
inline std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace qev::store::testing
