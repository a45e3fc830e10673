/*
 * Checks the file helpers against real files in a temporary folder made for each test. The helpers
 * return an error code, so EXPECT_FALSE on a call means that it succeeded. File contents and
 * permission bits are read back afterwards, to show that a refused call left the existing file
 * alone.
 */
#include "platform/file_ops.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace qev::platform {
namespace {

class FileOpsTest : public ::testing::Test {
 protected:
  FileOpsTest() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qev-fops-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) dir_ = tmpl;
  }
  ~FileOpsTest() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  static std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  static mode_t mode_of(const std::filesystem::path& p) {
    struct stat st;
    ::stat(p.c_str(), &st);
    // Drops the file type and the set-id and sticky bits, so that the result compares directly
    // with a mode such as 0600.
    return st.st_mode & 0777;
  }
  std::filesystem::path dir_;
};

TEST_F(FileOpsTest, WriteNewFileSyncedRefusesAnExistingFile) {
  auto p = dir_ / "f";
  ASSERT_FALSE(write_new_file_synced(p, "abc", 0600));
  EXPECT_EQ(read(p), "abc");
  EXPECT_EQ(mode_of(p), 0600u);
  EXPECT_EQ(write_new_file_synced(p, "xyz", 0600), std::errc::file_exists);
  EXPECT_EQ(read(p), "abc");
}

TEST_F(FileOpsTest, RenameNoReplaceKeepsAnExistingTarget) {
  std::ofstream(dir_ / "a") << "a";
  std::ofstream(dir_ / "b") << "b";
  EXPECT_EQ(rename_no_replace(dir_ / "a", dir_ / "b"), std::errc::file_exists);
  EXPECT_EQ(read(dir_ / "b"), "b");
  // The refused rename must have left a in place, since this one moves it to c.
  EXPECT_FALSE(rename_no_replace(dir_ / "a", dir_ / "c"));
  EXPECT_EQ(read(dir_ / "c"), "a");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "a"));
  // Unlike rename_no_replace, rename_file replaces its target: b held "b" and now holds "a".
  EXPECT_FALSE(rename_file(dir_ / "c", dir_ / "b"));
  EXPECT_EQ(read(dir_ / "b"), "a");
}

TEST_F(FileOpsTest, CreateDirWithModeIgnoresTheUmask) {
  // The umask belongs to the whole process. The calls made under it are checked with EXPECT, which
  // carries on after a failure, so the old mask is put back either way.
  mode_t old = ::umask(0077);
  auto d = dir_ / "x" / "y" / "identity";
  EXPECT_FALSE(create_dir_with_mode(d, 0700));
  ::umask(0022);
  EXPECT_FALSE(create_dir_with_mode(dir_ / "open", 0755));
  ::umask(old);
  EXPECT_EQ(mode_of(d), 0700u);
  EXPECT_EQ(mode_of(dir_ / "open"), 0755u);
  // An existing folder is kept as it is.
  ASSERT_EQ(::chmod(d.c_str(), 0750), 0);
  EXPECT_FALSE(create_dir_with_mode(d, 0700));
  EXPECT_EQ(mode_of(d), 0750u);
  std::ofstream(dir_ / "file") << "";
  EXPECT_TRUE(create_dir_with_mode(dir_ / "file", 0700));
  EXPECT_FALSE(sync_dir(d));
}

}  // namespace
}  // namespace qev::platform
