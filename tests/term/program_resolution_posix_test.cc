// Program resolution by the POSIX rules, with a real PATH and files.
#include "term/program_resolution.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "term_test_util.h"

namespace qev::term {
namespace {

TEST(ProgramResolution, PosixResolutionSearchesPath) {
  testing::TempDir dir;
  auto make = [&](const std::string& name, mode_t mode) {
    auto p = dir.path() / name;
    // The unnamed stream is closed at the end of this statement, before the mode is set. Setting
    // the mode separately makes it exact whatever the umask.
    std::ofstream(p) << "#!/bin/sh\n";
    ::chmod(p.c_str(), mode);
    return p.string();
  };
  std::string a = (dir.path() / "a").string();
  std::string b = (dir.path() / "b").string();
  std::filesystem::create_directories(a);
  std::filesystem::create_directories(b);
  make("a/plain", 0644);  // not executable: skipped
  std::string found = make("b/plain", 0755);
  // A folder normally has execute bits too, so this one, in the earlier PATH entry, must be passed
  // over for the file in b.
  std::filesystem::create_directories(dir.path() / "a" / "folder");
  std::string folder_too = make("b/folder", 0755);
  make("b/x.cmd", 0755);

  EXPECT_EQ(split_posix_path_list("/a::/b"), (std::vector<std::string>{"/a", "", "/b"}));
  const char* old_path = ::getenv("PATH");
  // Copied because setenv may invalidate the pointer from getenv. Afterwards old_path only tells
  // an unset PATH from an empty one.
  std::string saved = old_path ? old_path : "";
  ::setenv("PATH", (a + ":" + b).c_str(), 1);
  // These checks use EXPECT, which carries on after a failure, so PATH is still restored below.
  EXPECT_EQ(resolve_command("plain"), (ResolvedCommand{found, {}}));
  EXPECT_EQ(resolve_command("folder"), (ResolvedCommand{folder_too, {}}));
  EXPECT_EQ(resolve_command("x.cmd"), (ResolvedCommand{b + "/x.cmd", {}}));  // no batch rules here
  EXPECT_EQ(resolve_command("missing"), (ResolvedCommand{"missing", {}}));
  // A name with a slash comes back as given, whether or not the file exists.
  EXPECT_EQ(resolve_command("/bin/sh"), (ResolvedCommand{"/bin/sh", {}}));
  EXPECT_EQ(resolve_command("./nowhere/x"), (ResolvedCommand{"./nowhere/x", {}}));
  if (old_path) ::setenv("PATH", saved.c_str(), 1);
  else ::unsetenv("PATH");
}

}  // namespace
}  // namespace qev::term
