// The home folder and its paths as Windows spells them: joined with
// backslashes, any name outside ASCII kept as the UTF-16 it is.
#include <gtest/gtest.h>

#include <string>

#include "platform/env.h"
#include "store/home.h"
#include "store/temp_home.h"

namespace qev::store {
namespace {

using testing::EnvGuard;

// Null unsets the variable. A failed ASSERT returns from this helper only, so the calling test
// goes on with the failure recorded.
void set(const char* name, const char* value) {
  if (value) {
    ASSERT_TRUE(platform::set_env_var(name, value)) << name;
  } else {
    ASSERT_TRUE(platform::unset_env_var(name)) << name;
  }
}

TEST(HomeDirWin, TheChainGivesTheFoldersWindowsUsers) {
  struct Case {
    const char* qev_home;
    const char* localappdata;
    const char* userprofile;
    // Wide text, because a path's native form on Windows is UTF-16.
    std::wstring want;  // empty: resolution fails
  };
  // Values go in as UTF-8 and must come out as UTF-16: the two bytes c3 a9 become the single unit
  // 00e9, and the six bytes of the last user name become two units. An empty USERPROFILE gives a
  // relative path, as on other systems.
  const Case cases[] = {
      {"C:\\data\\q", "C:\\l", "C:\\u", L"C:\\data\\q"},
      {"", "C:\\Users\\u\\AppData\\Local", nullptr, L"C:\\Users\\u\\AppData\\Local\\qev-core"},
      {nullptr, "", "C:\\Users\\u", L"C:\\Users\\u\\AppData\\Local\\qev-core"},
      {nullptr, nullptr, "", L"AppData\\Local\\qev-core"},
      {nullptr, "C:\\Users\\Jos\xc3\xa9\\AppData\\Local", nullptr,
       L"C:\\Users\\Jos\u00e9\\AppData\\Local\\qev-core"},
      {nullptr, nullptr, "C:\\Users\\\xe5\xb1\xb1\xe7\x94\xb0",
       L"C:\\Users\\\u5c71\u7530\\AppData\\Local\\qev-core"},
      {nullptr, nullptr, nullptr, L""},
  };
  EnvGuard guard;
  for (const Case& c : cases) {
    set("QEV_HOME", c.qev_home);
    set("LOCALAPPDATA", c.localappdata);
    set("USERPROFILE", c.userprofile);
    auto got = home_dir();
    if (c.want.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), "LOCALAPPDATA or USERPROFILE must be set on Windows");
    } else {
      ASSERT_TRUE(got) << got.error().message();
      // Compares the exact characters. As paths, "C:/l" and "C:\l" are equal on Windows, so
      // comparing paths would not notice a wrong separator.
      EXPECT_EQ(got->native(), c.want);
    }
  }
}

TEST(HomeDirWin, PathsUnderTheHomeUseBackslashes) {
  EnvGuard guard;
  set("QEV_HOME", "C:\\data\\q");
  EXPECT_EQ(identity_dir()->native(), L"C:\\data\\q\\identity");
  EXPECT_EQ(epoch_path()->native(), L"C:\\data\\q\\identity\\epoch");
  EXPECT_EQ(default_journal_path()->native(), L"C:\\data\\q\\daemon-effects.log");
  // Only the last suffix is taken off, so the middle folder is "a-w3" and not "a".
  EXPECT_EQ(identity_folder("a-w3-velmar")->native(),
            L"C:\\data\\q\\corvik\\a-w3\\nested\\a-w3-velmar");
  EXPECT_EQ(identity_folder("agent-w3", "team")->native(),
            L"C:\\data\\q\\corvik\\team\\nested\\agent-w3");
  // A plain name outside ASCII gets no nested folder, and its last letter is one UTF-16 unit.
  EXPECT_EQ(identity_folder("caf\xc3\xa9")->native(), L"C:\\data\\q\\corvik\\caf\u00e9");
  // None of these may become a path: "a\b" would be two folders, "c:x" would name a drive, and
  // ".." as a name or a derived base would climb out of corvik.
  for (const char* bad : {"..", "a\\b", "c:x", "..-w3"}) {
    EXPECT_FALSE(identity_folder(bad)) << bad;
  }
}

}  // namespace
}  // namespace qev::store
