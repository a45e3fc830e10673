/*
 * Checks where the store's folders and files lie and how an identity's name picks its folder.
 * home_dir() works through the environment variables in order, and the path functions build on its
 * result, so a failure there reaches them too. Names are sorted into kinds by their suffix, and
 * the kind decides whether identity_folder() nests the name under a base. The tests that set
 * variables share the process environment, so each creates an EnvGuard before changing it.
 */
#include "store/home.h"

#include <gtest/gtest.h>

#include "platform/env.h"
#include "platform/path_text.h"
#include "store/temp_home.h"

namespace qev::store {
namespace {

using testing::EnvGuard;
using Path = std::filesystem::path;

// A value that is not valid Unicode: a lone surrogate's bytes, which are
// not UTF-8 on POSIX systems and stand for an unpaired surrogate on Windows.
constexpr const char* kNotUnicode = "\xed\xa0\x80";

// Windows has no XDG_DATA_HOME or HOME step.
#ifdef _WIN32
constexpr bool kPosix = false;
#else
// Read at run time rather than by leaving rows out: the table stays the same on both systems, and
// the loop skips rows or changes what it expects.
constexpr bool kPosix = true;
#endif

// nullptr: unset.
struct HomeCase {
  // The variables stand in the order they are tried. Null and "" are different inputs: one unsets
  // the variable, the other sets it to an empty value.
  const char* qev_home;
  const char* localappdata;
  const char* userprofile;
  const char* xdg_data_home;
  const char* home;
  const char* want;  // nullptr: resolution fails
  // The folder comes from XDG_DATA_HOME or HOME: resolution fails on Windows.
  bool posix_chain = false;
  // Bytes that are not UTF-8, which only a POSIX environment can hold.
  bool posix_bytes = false;
};

TEST(HomeDir, ResolvesEveryVariableCombination) {
  // An empty QEV_HOME, LOCALAPPDATA or XDG_DATA_HOME passes the search on to the next variable,
  // but an empty USERPROFILE is still used: it gives the relative path AppData/Local/qev-core even
  // when /x and /h are set. QEV_HOME is taken as the folder itself; the others get a subfolder
  // added.
  const HomeCase cases[] = {
      {"/data/q", "/l", "/u", "/x", "/h", "/data/q"},
      {"", "/l", "/u", "/x", "/h", "/l/qev-core"},
      {"\xff", "/l", nullptr, nullptr, nullptr, "/l/qev-core", false, true},  // not UTF-8: unset
      {kNotUnicode, "/l", nullptr, nullptr, nullptr, "/l/qev-core"},
      {nullptr, "/l", "/u", "/x", "/h", "/l/qev-core"},
      {nullptr, "/l/Jos\xc3\xa9", nullptr, nullptr, nullptr, "/l/Jos\xc3\xa9/qev-core"},
      {nullptr, "", "/u", "/x", "/h", "/u/AppData/Local/qev-core"},
      {nullptr, "\xfe", "/u", nullptr, nullptr, "/u/AppData/Local/qev-core", false, true},
      {nullptr, kNotUnicode, "/u", nullptr, nullptr, "/u/AppData/Local/qev-core"},
      {nullptr, nullptr, "/u", "/x", "/h", "/u/AppData/Local/qev-core"},
      {nullptr, nullptr, "", "/x", "/h", "AppData/Local/qev-core"},
      {nullptr, nullptr, "\xff", "/x", "/h", "/x/qev-core", true, true},
      {nullptr, nullptr, kNotUnicode, "/x", "/h", "/x/qev-core", true},
      {nullptr, nullptr, nullptr, "/x", "/h", "/x/qev-core", true},
      {nullptr, nullptr, nullptr, "", "/h", "/h/.local/share/qev-core", true},
      {nullptr, nullptr, nullptr, nullptr, "/h", "/h/.local/share/qev-core", true},
      {"", "", nullptr, "", "", nullptr},
      {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
      {" /spaced ", nullptr, nullptr, nullptr, nullptr, " /spaced "},  // as it stands
      {"rel", nullptr, nullptr, nullptr, nullptr, "rel"},
  };
  EnvGuard guard;
  for (const HomeCase& c : cases) {
    if (c.posix_bytes && !kPosix) continue;
    auto set = [](const char* name, const char* v) {
      if (v) {
        // A failed ASSERT in a lambda leaves only the lambda, so the case still runs, with the
        // failure already recorded under the variable's name.
        ASSERT_TRUE(platform::set_env_var(name, v)) << name;
      } else {
        ASSERT_TRUE(platform::unset_env_var(name)) << name;
      }
    };
    set("QEV_HOME", c.qev_home);
    set("LOCALAPPDATA", c.localappdata);
    set("USERPROFILE", c.userprofile);
    set("XDG_DATA_HOME", c.xdg_data_home);
    set("HOME", c.home);
    auto got = home_dir();
    // The row with only /x and /h set expects /x/qev-core on POSIX; on Windows the same row
    // becomes an expected failure.
    const char* want = c.posix_chain && !kPosix ? nullptr : c.want;
    // Uses the row's own want, not the adjusted one, so a row that must fail on Windows can still
    // be told from the others in the output.
    SCOPED_TRACE(c.want ? c.want : "(fails)");
    if (want == nullptr) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), "LOCALAPPDATA or USERPROFILE must be set on Windows");
      // Path functions pass on the error of home_dir() unchanged instead of falling back to a
      // relative path.
      EXPECT_EQ(roster_path().error().message(), got.error().message());
      EXPECT_FALSE(identity_folder("agent"));
    } else {
      ASSERT_TRUE(got) << got.error().message();
      // Compared as paths: Windows joins with its own separator.
      EXPECT_EQ(*got, platform::path_from_utf8(want));
    }
  }
}

// QEV_HOME changes halfway through: a home folder remembered from the first call would still give
// /data/q at the end.
TEST(HomeDir, PathsFollowTheEnvironmentAtEachCall) {
  EnvGuard guard;
  platform::set_env_var("QEV_HOME", "/data/q");
  EXPECT_EQ(*identity_dir(), Path("/data/q/identity"));
  EXPECT_EQ(*epoch_path(), Path("/data/q/identity/epoch"));
  EXPECT_EQ(*roster_path(), Path("/data/q/identity/roster.json"));
  EXPECT_EQ(*subnet_path(), Path("/data/q/identity/subnet.json"));
  EXPECT_EQ(*peer_addrs_path(), Path("/data/q/identity/peer-addrs.json"));
  EXPECT_EQ(*machine_id_path(), Path("/data/q/identity/machine-id"));
  EXPECT_EQ(*default_journal_path(), Path("/data/q/daemon-effects.log"));
  EXPECT_EQ(*corvik_dir(), Path("/data/q/corvik"));
  platform::set_env_var("QEV_HOME", "/other");
  EXPECT_EQ(*default_journal_path(), Path("/other/daemon-effects.log"));
}

TEST(IdentityName, KindsAndBases) {
  struct Case {
    const char* name;
    IdentityKind kind;
    const char* base;  // nullptr: none
  };
  // Only one suffix is taken off: "a-w3-velmar" has the base "a-w3", not "a". A suffix with
  // nothing before it leaves the name plain. In "a-wx-w3" the text after the first "-w" is "x-w3",
  // which is not all digits. "..-w3" does split here, because this step does not judge whether the
  // base can serve as a folder name.
  const Case cases[] = {
      {"agent", IdentityKind::kPlain, nullptr},
      {"agent-w12", IdentityKind::kWorker, "agent"},
      {"agent-w", IdentityKind::kPlain, nullptr},
      {"agent-w1x", IdentityKind::kPlain, nullptr},
      {"-w3", IdentityKind::kPlain, nullptr},
      {"a-wx-w3", IdentityKind::kPlain, nullptr},  // only the first "-w" counts
      {"agent-w\xd9\xa3", IdentityKind::kPlain, nullptr},  // Arabic-Indic digit
      {"-velmar", IdentityKind::kPlain, nullptr},
      {"x-velmar", IdentityKind::kVelmar, "x"},
      {"a-velmar-velmar", IdentityKind::kVelmar, "a-velmar"},
      {"a-w3-velmar", IdentityKind::kVelmar, "a-w3"},
      {"..-w3", IdentityKind::kWorker, ".."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(identity_kind(c.name), c.kind);
    // Both functions must agree on every name: "a-w3-velmar" contains a worker's ending but does
    // not end with it, so it has no worker suffix.
    EXPECT_EQ(has_worker_suffix(c.name), c.kind == IdentityKind::kWorker);
    auto base = base_identity_name(c.name, c.kind);
    if (c.base) {
      EXPECT_EQ(base, std::optional<std::string>(c.base));
    } else {
      EXPECT_FALSE(base);
    }
  }
  // A kind that does not fit the name gives no base.
  EXPECT_FALSE(base_identity_name("agent", IdentityKind::kWorker));
  // "agent" lacks the ending this kind calls for, so the result is empty rather than the whole
  // name.
  EXPECT_FALSE(base_identity_name("agent", IdentityKind::kVelmar));
}

TEST(IdentityFolder, NestsDerivedNamesUnderTheirBase) {
  struct Case {
    const char* name;
    const char* base;  // explicit base, nullptr: none
    const char* want;  // under /h/corvik; nullptr: no folder
  };
  // An explicit base replaces the derived one: "agent-w3" with "team" goes to
  // team/nested/agent-w3. Both the name and the base in use must be a single folder name, so
  // "..-w3" fails through its derived base "..", and "agent-w3" fails with "../x". An explicit
  // empty base is refused too, not swapped for the derived "agent".
  const Case cases[] = {
      {"agent", nullptr, "agent"},
      {"agent-w3", nullptr, "agent/nested/agent-w3"},
      {"agent-velmar", nullptr, "agent/nested/agent-velmar"},
      {"a-w3-velmar", nullptr, "a-w3/nested/a-w3-velmar"},
      {"agent-w3", "team", "team/nested/agent-w3"},
      {"agent", "team", "agent"},
      {"agent", "..", "agent"},  // a plain name ignores the base
      {"..", nullptr, nullptr},
      {".", nullptr, nullptr},
      {"", nullptr, nullptr},
      {"a\\b", nullptr, nullptr},
      {"a/b", nullptr, nullptr},
      {"c:x", nullptr, nullptr},
      {"..-w3", nullptr, nullptr},
      {"agent-w3", "../x", nullptr},
      {"agent-w3", "", nullptr},
  };
  EnvGuard guard;
  platform::set_env_var("QEV_HOME", "/h");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Tests the pointer, not the text, so "" stays an explicit base and only null means that none
    // was given.
    auto base = c.base ? std::optional<std::string_view>(c.base) : std::nullopt;
    auto got = identity_folder(c.name, base);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, Path(std::string("/h/corvik/") + c.want));
    } else {
      ASSERT_FALSE(got);
      // A refused name has its own code, which sets it apart from a failure to find the home
      // folder.
      EXPECT_EQ(got.error().code, std::errc::invalid_argument);
    }
  }
  // The length is given because a string built from the literal alone would stop at the NUL and
  // test the valid name "a".
  std::string with_nul("a\0b", 3);
  EXPECT_FALSE(identity_folder_in("/p", with_nul));
  // The folder passed in is the direct parent: neither the home folder nor "corvik" is added, and
  // the nesting works as in identity_folder().
  EXPECT_EQ(*identity_folder_in("/p", "agent-w3"), Path("/p/agent/nested/agent-w3"));
  // A name outside ASCII is one folder, in the system's own form.
  EXPECT_EQ(*identity_folder_in("/p", "caf\xc3\xa9-w1"),
            Path("/p") / platform::path_from_utf8("caf\xc3\xa9") / "nested" /
                platform::path_from_utf8("caf\xc3\xa9-w1"));
}

}  // namespace
}  // namespace qev::store
