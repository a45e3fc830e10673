/*
 * Checks that a file's identity follows the file and not its name, and that reading returns the
 * bytes together with that identity. Each test works in its own temporary directory, which the
 * fixture removes.
 */
#include "platform/file_identity.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

namespace qev::platform {
namespace {

class FileIdentityTest : public ::testing::Test {
 protected:
  FileIdentityTest() {
    // mkdtemp fills in the six X's in place, so it needs a writable string. If it fails, `dir_`
    // stays empty.
    std::string tmpl = (std::filesystem::temp_directory_path() / "qev-fid-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) dir_ = tmpl;
  }
  ~FileIdentityTest() override {
    // With an error code, a failed removal does not throw out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  static void write(const std::filesystem::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
  }
  std::filesystem::path dir_;
};

// A read names the file it came from; a replacement under the same name is
// another file, while a rename keeps the identity.
TEST_F(FileIdentityTest, ReadTellsWhichFileItCameFrom) {
  auto p = dir_ / "f";
  write(p, std::string(100000, 'x'));
  auto read = read_identified_file(p);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->bytes, std::string(100000, 'x'));
  EXPECT_EQ(file_identity(p), read->identity);

  // Written beside the old file and then renamed over it. Writing to `p` directly would truncate
  // the same file and keep its identity.
  write(dir_ / "g", "new");
  std::filesystem::rename(dir_ / "g", p);
  auto now = file_identity(p);
  ASSERT_TRUE(now);
  EXPECT_NE(*now, read->identity);

  std::filesystem::rename(p, dir_ / "h");
  EXPECT_EQ(file_identity(dir_ / "h"), now);
}

TEST_F(FileIdentityTest, ErrorsAreTheSystems) {
  EXPECT_EQ(read_identified_file(dir_ / "missing").error(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(file_identity(dir_ / "missing").error(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(read_identified_file(dir_).error(), std::errc::is_a_directory);
  write(dir_ / "empty", "");
  auto empty = read_identified_file(dir_ / "empty");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->bytes, "");
}

}  // namespace
}  // namespace qev::platform
