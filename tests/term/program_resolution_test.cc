/*
 * Tests the Windows rules for finding a program, without needing Windows: the file system is a
 * probe over a fixed set of names, and PATH and PATHEXT are passed in as text or lists.
 * search_program finds the file and its kind; resolve_windows_command splits the lists, searches,
 * and puts the needed interpreter in front of batch files and PowerShell scripts. The list parsers
 * are also tested alone.
 */
#include "term/program_resolution.h"

#include <set>

#include <gtest/gtest.h>

namespace qev::term {
namespace {

using Kind = ProgramKind::Kind;

// A file system that holds exactly these files.
FileProbe files(std::set<std::string> existing) {
  // The probe owns its set, so it can outlive the argument. Names are compared exactly, including
  // case and slash direction, so a test also fixes the spelling of the path that was tried.
  return [existing = std::move(existing)](const std::string& p) { return existing.contains(p); };
}

// The order matters: within one folder, the first extension with a matching file wins.
const std::vector<std::string> kDefaultExts = {".COM", ".EXE", ".BAT", ".CMD"};

TEST(ProgramResolution, ProgramWithAnExtensionIsTakenAsGiven) {
  // No file exists for this probe, so the results below follow from the name's own extension
  // alone.
  auto none = files({});
  struct Case {
    std::string program;
    ResolvedCommand command;
  };
  const Case cases[] = {
      {"script.CMD", {"cmd.exe", {"/d", "/c", "script.CMD"}}},
      {"run.bat", {"cmd.exe", {"/d", "/c", "run.bat"}}},
      {"tool.PS1", {"powershell.exe", {"-NoProfile", "-File", "tool.PS1"}}},
      {"x.txt", {"x.txt", {}}},
      {"C:\\dir.v2\\app.exe", {"C:\\dir.v2\\app.exe", {}}},
      {"trailing.", {"trailing.", {}}},  // empty extension: Exe, no search
  };
  for (const Case& c : cases) {
    // PATH holds a folder, yet it must not appear in any result. The extension is compared without
    // regard to case, while the name keeps its spelling: "script.CMD" goes to cmd.exe unchanged.
    EXPECT_EQ(resolve_windows_command(c.program, "C:\\bin", std::nullopt, none), c.command) << c.program;
  }
  EXPECT_EQ(search_program("trailing.", {"C:\\bin"}, kDefaultExts, none),
            (ProgramKind{Kind::kExe, "trailing."}));
}

TEST(ProgramResolution, BareNameSearchesFoldersThenExtensionsInOrder) {
  const std::vector<std::string> path = {"C:\\Windows\\System32"};
  // Both files exist, and .COM comes first in the list.
  EXPECT_EQ(search_program("cmd", path, kDefaultExts,
                           files({"C:\\Windows\\System32\\cmd.COM", "C:\\Windows\\System32\\cmd.EXE"})),
            (ProgramKind{Kind::kExe, "C:\\Windows\\System32\\cmd.COM"}));
  EXPECT_EQ(search_program("cmd", path, kDefaultExts, files({"C:\\Windows\\System32\\cmd.EXE"})),
            (ProgramKind{Kind::kExe, "C:\\Windows\\System32\\cmd.EXE"}));
  // An earlier folder wins over a better extension in a later one.
  EXPECT_EQ(search_program("cmd", {"C:\\early", "C:\\Windows\\System32"}, kDefaultExts,
                           files({"C:\\early\\cmd.BAT", "C:\\Windows\\System32\\cmd.COM"})),
            (ProgramKind{Kind::kBatch, "C:\\early\\cmd.BAT"}));
  // No extension matched anywhere: the bare name in PATH order.
  EXPECT_EQ(search_program("tool", {"C:\\a", "C:\\b\\"}, kDefaultExts, files({"C:\\b\\tool"})),
            (ProgramKind{Kind::kExe, "C:\\b\\tool"}));
  // An empty PATH entry names the current folder.
  EXPECT_EQ(search_program("tool", {""}, kDefaultExts, files({"tool.CMD"})),
            (ProgramKind{Kind::kBatch, "tool.CMD"}));
  // A PowerShell script found through the extension list.
  EXPECT_EQ(search_program("tool", {"C:\\a"}, {".Ps1"}, files({"C:\\a\\tool.Ps1"})),
            (ProgramKind{Kind::kPowerShell, "C:\\a\\tool.Ps1"}));
  // A leading dot is no extension.
  EXPECT_EQ(search_program(".profile", {"C:\\a"}, kDefaultExts, files({"C:\\a\\.profile.EXE"})),
            (ProgramKind{Kind::kExe, "C:\\a\\.profile.EXE"}));
  // Finding nothing gives the default ProgramKind, unlike the trailing-dot name above, which
  // counts as a program without being searched for.
  EXPECT_EQ(search_program("ghost", {"C:\\a"}, kDefaultExts, files({})), ProgramKind{});
}

TEST(ProgramResolution, ProgramWithAFolderSearchesOnlyThatFolder) {
  // The matching file in the PATH folder must not be used, since the name already says which
  // folder to look in.
  EXPECT_EQ(search_program("C:\\tools\\run", {"C:\\bin"}, kDefaultExts, files({"C:\\bin\\run.EXE"})),
            ProgramKind{});
  // Names with an extension are tried before the bare name, so run.CMD wins although run exists
  // too.
  EXPECT_EQ(search_program("C:\\tools\\run", {}, kDefaultExts, files({"C:\\tools\\run.CMD", "C:\\tools\\run"})),
            (ProgramKind{Kind::kBatch, "C:\\tools\\run.CMD"}));
  EXPECT_EQ(search_program("C:\\tools\\run", {}, kDefaultExts, files({"C:\\tools\\run"})),
            (ProgramKind{Kind::kExe, "C:\\tools\\run"}));
  // A forward slash also separates the folder. The folder part keeps its slashes, and the name is
  // joined to it with a backslash, which gives the mixed path.
  EXPECT_EQ(search_program("C:/tools/run", {}, kDefaultExts, files({"C:/tools\\run.EXE"})),
            (ProgramKind{Kind::kExe, "C:/tools\\run.EXE"}));
  // A leading separator names the root, not the current folder.
  EXPECT_EQ(search_program("\\run", {}, kDefaultExts, files({"\\run.EXE", "run.EXE"})),
            (ProgramKind{Kind::kExe, "\\run.EXE"}));
  // Not found: started as given, no leading arguments.
  EXPECT_EQ(resolve_windows_command("C:\\tools\\run", std::nullopt, std::nullopt, files({})),
            (ResolvedCommand{"C:\\tools\\run", {}}));
  EXPECT_EQ(resolve_windows_command("ghost", "C:\\a", std::nullopt, files({})), (ResolvedCommand{"ghost", {}}));
}

TEST(ProgramResolution, PathAndPathextLists) {
  // A semicolon inside quotes does not split, and the quotes themselves are removed. Empty entries
  // are kept because they name the current folder.
  EXPECT_EQ(split_windows_path_list(R"(C:\a;"C:\semi;colon";;C:\b)"),
            (std::vector<std::string>{"C:\\a", "C:\\semi;colon", "", "C:\\b"}));
  // An empty PATH is one empty entry, whereas an empty PATHEXT below gives no extensions at all.
  EXPECT_EQ(split_windows_path_list(""), (std::vector<std::string>{""}));
  EXPECT_EQ(split_windows_path_list("C:\\a;"), (std::vector<std::string>{"C:\\a", ""}));
  EXPECT_EQ(parse_pathext(std::nullopt), kDefaultExts);
  // Spaces are trimmed, a missing dot is added and empty entries are dropped; case is kept, so "
  // bat " becomes ".bat".
  EXPECT_EQ(parse_pathext(" .EXE ; bat ;;"), (std::vector<std::string>{".EXE", ".bat"}));
  EXPECT_EQ(parse_pathext(""), (std::vector<std::string>{}));
  // PATH and PATHEXT as resolve_windows_command reads them.
  EXPECT_EQ(resolve_windows_command("run", R"(C:\x;"C:\y;z")", " .EXE ; bat ;;", files({"C:\\y;z\\run.bat"})),
            (ResolvedCommand{"cmd.exe", {"/d", "/c", "C:\\y;z\\run.bat"}}));
  // The probe has run.EXE in the current folder, but without a PATH there is no empty entry to
  // lead there.
  EXPECT_EQ(resolve_windows_command("run", std::nullopt, std::nullopt, files({"run.EXE"})),
            (ResolvedCommand{"run", {}}));  // no PATH: no folders at all
}

}  // namespace
}  // namespace qev::term
