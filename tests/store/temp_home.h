// Test helpers: a fresh temporary folder, removed at the end, and a fixture
// that points QEV_HOME at one (restoring the variables it touches).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "common/temp_dir.h"
#include "platform/env.h"
#include "platform/file_ops.h"
#include "platform/path_text.h"

namespace qev::store::testing {

using qev::testing::TempDir;

// Remembers the given variables and puts them back when it goes.
class EnvGuard {
 public:
  static constexpr std::array<const char*, 6> kNames{
      "QEV_HOME", "LOCALAPPDATA", "USERPROFILE", "XDG_DATA_HOME", "HOME", "COMPUTERNAME"};
  EnvGuard() {
    for (size_t i = 0; i < kNames.size(); ++i) saved_[i] = platform::env_var(kNames[i]);
  }
  ~EnvGuard() {
    for (size_t i = 0; i < kNames.size(); ++i) {
      if (saved_[i]) {
        platform::set_env_var(kNames[i], *saved_[i]);
      } else {
        platform::unset_env_var(kNames[i]);
      }
    }
  }

 private:
  std::array<std::optional<std::string>, kNames.size()> saved_;
};

class TempHomeTest : public ::testing::Test {
 protected:
  TempHomeTest() { platform::set_env_var("QEV_HOME", platform::path_to_utf8_lossy(home())); }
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
    out.push_back(platform::path_to_utf8_lossy(e.path().filename()));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A file name that is not valid Unicode, in the system's own form: bytes
// that are not UTF-8 on POSIX systems, an unpaired surrogate on Windows.
template <typename N = std::filesystem::path::string_type>
std::filesystem::path not_unicode_name() {
  if constexpr (std::is_same_v<typename N::value_type, wchar_t>) {
    return std::filesystem::path(N{static_cast<wchar_t>(0xDC00), L'x'});
  } else {
    return std::filesystem::path(N("\xff\xfe"));
  }
}

// The permission bits of a file or folder the store made. Windows keeps no
// such bits (the store's files are private by the ACLs of the user's
// profile folders), so they are checked on POSIX systems only.
inline void expect_mode(const std::filesystem::path& p, platform::FileMode want) {
#ifdef _WIN32
  EXPECT_TRUE(std::filesystem::exists(p)) << platform::path_to_utf8_lossy(p);
  (void)want;
#else
  platform::FileMode got = 0;
  ASSERT_FALSE(platform::file_mode(p, got)) << p;
  EXPECT_EQ(got & 0777, want) << p;
#endif
}

}  // namespace qev::store::testing
