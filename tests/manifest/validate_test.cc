// Manifest::validate: every rule's message, and which rule wins.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "test_util.h"

namespace qev::manifest {
namespace {

using testing::kAdapter;
using testing::with_adapter;
using testing::with_adapter_keys;
using testing::with_shell_adapter;

// One manifest text and the exact message that validation must give for it.
struct RuleCase {
  std::string text;
  std::string message;  // empty: the manifest is valid
};

std::string adapter(std::string_view name, std::string_view version, std::string_view kind,
                    std::string_view rest = "") {
  return "[adapter]\nname = \"" + std::string(name) + "\"\nversion = \"" + std::string(version) +
         "\"\nkind = \"" + std::string(kind) + "\"\nmin_qev_core_version = '0'\n" +
         std::string(rest);
}

// Just enough of a [shell] section to satisfy a shell adapter. It ends in a line break so that a
// case can append [shell.tunnel] or [shell.capabilities.x] directly.
constexpr std::string_view kShell = "[shell]\nspawn = 'sh'\n";

// The texts go through Manifest::parse, not validate, so each must decode before a rule can refuse
// it, and parse must hand the Validation error on. The numbers in the table give the order in
// which the rules are tried. A new rule needs a refused text, an accepted one beside it, and a
// text that breaks a neighbouring rule as well, to pin its place in that order.
TEST(ManifestValidate, FirstFailingRule) {
  // Some rules ask only that a key is present, others that it holds more than white space:
  // `fetcher = ''` and an inject `value = ''` pass, while an extractor of two blanks or a
  // translation path of one blank is refused. Blank means Unicode white space, so a name of
  // U+00A0, U+3000 and U+2028 counts as empty. Accepted text is not trimmed in messages: name ' x
  // ' is quoted with its blanks. Within one rule the entries go by name, not by place in the text:
  // with ZED written before ALPHA and both lacking a value, ALPHA is reported.
  const RuleCase cases[] = {
      // 1, 2: name and version.
      RuleCase{adapter("   ", "1", "harness"), "adapter.name must not be empty"},
      RuleCase{adapter("\\t\\n", "1", "harness"), "adapter.name must not be empty"},
      RuleCase{adapter("\\u00a0\\u3000\\u2028", "1", "harness"), "adapter.name must not be empty"},
      RuleCase{adapter("", "", "harness"), "adapter.name must not be empty"},
      RuleCase{adapter(" x ", " ", "harness"), "adapter ' x ': version must not be empty"},
      RuleCase{adapter("x", "\\u2003", "harness"), "adapter 'x': version must not be empty"},
      RuleCase{adapter("x", "\\u200b", "harness"), ""},  // zero width space is not white space
      // 3: kind against [shell]; the version rule comes first.
      RuleCase{adapter("sh", "1", "shell"), "shell adapter 'sh' is missing its [shell] section"},
      RuleCase{adapter("sh", "1", "shell", kShell), ""},
      RuleCase{adapter("h", "1", "harness", kShell),
               "harness adapter 'h' must not declare a [shell] section (set kind = \"shell\")"},
      RuleCase{adapter("h", " ", "harness", kShell), "adapter 'h': version must not be empty"},
      // 4: tunnel.
      RuleCase{
          adapter("sh", "1", "shell", std::string(kShell) + "[shell.tunnel]\nprotocol = 'q'\n"),
          "[shell.tunnel]: `protocol` label needs `enable = true` \u2014 the label only "
          "describes an enabled tunnel's opaque wire"},
      RuleCase{adapter("sh", "1", "shell",
                       std::string(kShell) + "[shell.tunnel]\nprotocol = 'q'\nenable = false\n"),
               "[shell.tunnel]: `protocol` label needs `enable = true` \u2014 the label only "
               "describes an enabled tunnel's opaque wire"},
      RuleCase{adapter("sh", "1", "shell",
                       std::string(kShell) + "[shell.tunnel]\nprotocol = 'q'\nenable = true\n"),
               ""},
      RuleCase{
          adapter("sh", "1", "shell", std::string(kShell) + "[shell.tunnel]\nenable = false\n"),
          ""},
      // 5: capabilities, first by name.
      RuleCase{adapter("sh", "1", "shell",
                       std::string(kShell) +
                           "[shell.capabilities.b]\nclass_key = 'k'\n"
                           "[shell.capabilities.a]\nclass_key = 'k'\nrequire_approval = 'none'\n"),
               "[shell.capabilities.a]: `class_key` needs a gated `require_approval` "
               "(remembered|always) \u2014 a class key only scopes a grant"},
      RuleCase{adapter("sh", "1", "shell",
                       std::string(kShell) +
                           "[shell.capabilities.b]\nclass_key = 'k'\nrequire_approval = 'always'\n"
                           "[shell.capabilities.a]\nclass_key = 'k'\n"
                           "require_approval = 'remembered'\n[shell.capabilities.c]\n"),
               ""},
      // 6: history.
      RuleCase{with_adapter("[history]\nstrategy = 'fetcher'\n"),
               "[history] strategy = \"fetcher\" requires `fetcher`"},
      RuleCase{with_adapter("[history]\nstrategy = 'fetcher'\nfetcher = ''\n"), ""},
      RuleCase{with_adapter("[history]\nstrategy = 'locate_normalize'\nlocate_template = 'l'\n"),
               "[history] strategy = \"locate_normalize\" requires both `locate_template` and "
               "`normalize_command`"},
      RuleCase{with_adapter("[history]\nstrategy = 'locate_normalize'\nnormalize_command = 'n'\n"),
               "[history] strategy = \"locate_normalize\" requires both `locate_template` and "
               "`normalize_command`"},
      RuleCase{with_adapter("[history]\nstrategy = 'native'\n"), ""},
      // 7: digest.
      RuleCase{with_adapter("[digest]\nextractor = '  '\n"),
               "[digest] requires a non-empty `extractor` command"},
      RuleCase{with_adapter("[digest]\nextractor = 'x'\n"),
               "[digest] needs `source` (own-source) or a [history] `locate_template` to read "
               "from (a log-less adapter pushes via `api digest-entry` and declares no "
               "[digest])"},
      RuleCase{with_adapter("[digest]\nextractor = 'x'\n[history]\nstrategy = 'native'\n"),
               "[digest] needs `source` (own-source) or a [history] `locate_template` to read "
               "from (a log-less adapter pushes via `api digest-entry` and declares no "
               "[digest])"},
      RuleCase{with_adapter("[digest]\nextractor = 'x'\n[history]\nstrategy = 'native'\n"
                            "locate_template = ''\n"),
               ""},
      RuleCase{with_adapter("[digest]\nextractor = 'x'\nsource = 's'\nwindow_turns = 0\n"),
               "[digest] `window_turns` must be greater than 0"},
      RuleCase{with_adapter("[digest]\nextractor = 'x'\nsource = 's'\nwindow_turns = 1\n"), ""},
      // 8: translation binary.
      RuleCase{with_adapter("[message-idle-translation-binary]\npath = ' '\n"),
               "[message-idle-translation-binary] `path` must be non-empty (omit the table "
               "entirely for no translation binary)"},
      RuleCase{with_adapter("[message-idle-translation-binary]\npath = ' t '\n"), ""},
      // 9: env, first by name.
      RuleCase{with_adapter("[env.ZED]\ndirection = 'inject'\n[env.ALPHA]\ndirection = 'read'\n"),
               "[env.ZED] direction = \"inject\" requires a `value`"},
      RuleCase{with_adapter("[env.ZED]\ndirection = 'inject'\n[env.ALPHA]\ndirection = 'inject'\n"),
               "[env.ALPHA] direction = \"inject\" requires a `value`"},
      RuleCase{with_adapter("[env.ZED]\ndirection = 'inject'\nvalue = ''\n"), ""},
      // 10: update.
      RuleCase{with_adapter("[update]\navenue = 'delegated'\n"),
               "[update] avenue = \"delegated\" requires `command`"},
      RuleCase{with_adapter("[update]\navenue = 'delegated'\ncommand = 'c'\n"), ""},
      RuleCase{with_adapter("[update]\navenue = 'file_pull'\nsigning_key = 'k'\n"),
               "[update] avenue = \"file_pull\" requires `repo`"},
      RuleCase{with_adapter("[update]\navenue = 'file_pull'\nrepo = 'r'\n"),
               "[update] avenue = \"file_pull\" requires `signing_key` (adapter content "
               "signing)"},
      RuleCase{with_adapter("[update]\navenue = 'file_pull'\nrepo = 'r'\nsigning_key = 'k'\n"), ""},
      RuleCase{with_adapter("[update]\navenue = 'gh_release'\ncommand = 'c'\n"),
               "[update] avenue = \"gh_release\" requires `repo` (the user/repo whose GitHub "
               "releases ship updates)"},
      RuleCase{with_adapter("[update]\navenue = 'gh_release'\nrepo = 'r'\n"), ""},
      // Order across rules: the earliest rule wins.
      RuleCase{with_adapter("[update]\navenue = 'delegated'\n[env.A]\ndirection = 'inject'\n"
                            "[message-idle-translation-binary]\npath = ''\n"
                            "[digest]\nextractor = ''\n[history]\nstrategy = 'fetcher'\n"),
               "[history] strategy = \"fetcher\" requires `fetcher`"},
      RuleCase{with_adapter("[update]\navenue = 'delegated'\n[env.A]\ndirection = 'inject'\n"
                            "[message-idle-translation-binary]\npath = ''\n"),
               "[message-idle-translation-binary] `path` must be non-empty (omit the table "
               "entirely for no translation binary)"},
      RuleCase{with_adapter("[update]\navenue = 'delegated'\n[env.A]\ndirection = 'inject'\n"),
               "[env.A] direction = \"inject\" requires a `value`"}};
  // The expectations in the loop are non-fatal, so one wrong case does not hide the ones after it.
  // The text is printed with each failure because the cases have no names.
  for (const RuleCase& c : cases) {
    auto manifest = Manifest::parse(c.text);
    // An empty message marks a valid manifest, so this has to be decided before any comparison; a
    // manifest that parsed has no error to compare with.
    if (c.message.empty()) {
      // The streamed part is evaluated only when the expectation fails, so error() is not touched
      // for a manifest that parsed.
      EXPECT_TRUE(manifest) << c.text << "\n-> " << manifest.error().debug_string();
    } else if (manifest) {
      // Separate from the comparison below because a manifest that was wrongly accepted holds no
      // error to read.
      ADD_FAILURE() << "valid, expected: " << c.message << "\n" << c.text;
    } else {
      // Compares the whole error, not just its text: a Parse error fails here too, which catches a
      // case whose TOML is mistyped. The message must match in full, so rewording a rule means
      // changing its case as well.
      EXPECT_EQ(manifest.error(), (ManifestError{ManifestError::Validation{c.message}})) << c.text;
    }
  }
}

// Calls validate directly on a record filled in by hand, with no TOML involved, to show that the
// rules depend on the fields alone. The steps build on one another: each changes the same record
// and checks it again.
TEST(ManifestValidate, AppliesToAnyDecodedRecord) {
  // A default record has an empty name and an empty version; the name is reported since its rule
  // comes first.
  Manifest m;
  EXPECT_EQ(m.validate().error(),
            (ManifestError{ManifestError::Validation{"adapter.name must not be empty"}}));
  m.adapter.name = "a";
  m.adapter.version = "1";
  // With name and version set, the defaults of the remaining fields pass all the rules. That
  // includes the kind, which is never set here and counts as harness, as the last message of this
  // test shows.
  EXPECT_TRUE(m.validate());
  // Makes the record invalid, because the kind is still harness. The shell has to be assigned
  // before the next line can reach into it with `->`.
  m.shell = Shell{.spawn = "x"};
  // Adds a second fault, a protocol label with `enable` left at its default, so that two rules
  // fail at once and the message shows which is tried first.
  m.shell->tunnel.protocol = "p";
  // Harness with a shell: rule 3 is reported before the tunnel rule.
  EXPECT_EQ(std::get<ManifestError::Validation>(m.validate().error().value).message,
            "harness adapter 'a' must not declare a [shell] section (set kind = \"shell\")");
}

}  // namespace
}  // namespace qev::manifest
