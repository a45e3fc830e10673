/*
 * Tests reading the machine id from a file, and the choice of the user's data folder from the
 * environment. The first test works on files in a temporary folder; the second changes two
 * process-wide variables and puts them back.
 */
#include "platform/machine_guid.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "platform/data_home.h"

namespace qev::platform {
namespace {

TEST(MachineGuid, ReadsRawBytesOrNothing) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "qev-guid-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  std::filesystem::path dir(tmpl);
  std::ofstream(dir / "id") << "abc\n";
  // The newline is kept: the bytes come back untrimmed.
  EXPECT_EQ(read_machine_guid_raw(dir / "id"), "abc\n");
  EXPECT_FALSE(read_machine_guid_raw(dir / "missing"));
  std::ofstream(dir / "huge") << std::string(5000, 'a');
  // A file of 5000 bytes is refused as a whole, not cut short.
  EXPECT_FALSE(read_machine_guid_raw(dir / "huge"));
  std::filesystem::remove_all(dir);
  // The real source, when this machine has one, reads the same every time.
  EXPECT_EQ(read_machine_guid_raw(), read_machine_guid_raw());
}

TEST(DataHome, XdgThenHome) {
  // Copies the value, since a later setenv may invalidate the pointer from getenv. An unset
  // variable stays distinct from an empty one.
  auto save = [](const char* n) {
    const char* v = ::getenv(n);
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  auto xdg = save("XDG_DATA_HOME");
  auto home = save("HOME");
  ::setenv("XDG_DATA_HOME", "/x", 1);
  ::setenv("HOME", "/h", 1);
  EXPECT_EQ(user_data_home(), std::filesystem::path("/x/qev-core"));
  ::setenv("XDG_DATA_HOME", "", 1);
  // An empty XDG_DATA_HOME counts as unset, so HOME decides.
  EXPECT_EQ(user_data_home(), std::filesystem::path("/h/.local/share/qev-core"));
  ::unsetenv("HOME");
  EXPECT_FALSE(user_data_home());
  auto restore = [](const char* n, const std::optional<std::string>& v) {
    if (v) {
      ::setenv(n, v->c_str(), 1);
    } else {
      ::unsetenv(n);
    }
  };
  restore("XDG_DATA_HOME", xdg);
  restore("HOME", home);
}

}  // namespace
}  // namespace qev::platform
